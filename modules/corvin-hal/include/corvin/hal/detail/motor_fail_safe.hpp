#pragma once
// The motor fail-safe: switches all motors off (Motor::disableAll) once when the
// process ends, by a normal exit, SIGINT or SIGTERM.
//
// Every shared object that compiles motor_fail_safe.cpp gets its own, private
// fail-safe, constructed while the object is loaded: it installs one handler for
// SIGINT and SIGTERM (replacing any earlier one, so the last loaded fail-safe
// receives the signals), starts a watchdog thread that acts on a recorded signal
// within 5 ms (switch-off, default action restored, signal raised again) and
// switches off at exit. A process forked from one that has a fail-safe gets its
// own watchdog, so signals to the child are acted on too.
//
// The queries below report on the fail-safe of the calling shared object only.

#include "corvin/hal/export.hpp"

namespace corvin::hal::motor::failsafe {

// Whether this fail-safe has switched the motors off (it does so at most once).
CORVIN_HAL_LOCAL bool hasSwitchedOff() noexcept;
// Whether this fail-safe's watchdog is running in the calling process.
CORVIN_HAL_LOCAL bool isWatching() noexcept;

}  // namespace corvin::hal::motor::failsafe
