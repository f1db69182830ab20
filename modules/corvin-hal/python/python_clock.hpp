#pragma once
// A Python callable as the board's clock source, and how long it lives.
//
// - pythonClock(callable) makes a MockPlatform::ClockSource (seconds) from a
//   callable. The board may call it from any thread with none of its locks held;
//   each call takes the interpreter lock. A result that is not a number raises
//   TypeError "clock source must return a number of seconds, not <type>"; an
//   exception of the callable passes through to the reading that called it.
// - While a thread is inside a Python clock, every board call from that thread
//   is refused with RuntimeError "the board cannot be used from inside its clock
//   source" (the NotFromClock call guard): such a call could read the clock
//   again, without end. Bind board methods with BoardClass (board_class.hpp),
//   which adds the guard.
// - The board may release the clock from any thread at any time, also after the
//   interpreter is gone: the reference is dropped under the interpreter lock
//   while Python runs, and leaked once it no longer does.
// - releaseClockAtExit() runs at interpreter exit (the module registers it with
//   atexit): it drops the board's clock while Python can still release it,
//   waits at most 2 s for threads still inside a Python clock to return and
//   release theirs, and from then on no Python clock is called again: each
//   returns its last reading, so time stands still and nothing steps.

#include <pybind11/pybind11.h>

#include "platform/mock/core/mock_platform.hpp"

namespace corvin::hal::python {

::platform::mock::core::MockPlatform::ClockSource pythonClock(pybind11::object callable);

void releaseClockAtExit();

// Call guard for everything that reaches the board (see above).
struct NotFromClock {
    NotFromClock();
};
using Guard = pybind11::call_guard<NotFromClock>;

}  // namespace corvin::hal::python
