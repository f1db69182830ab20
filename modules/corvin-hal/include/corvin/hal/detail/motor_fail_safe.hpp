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

// Runs once as the fail-safe is constructed, before it registers its exit work,
// and is defined by whoever links the fail-safe, in a file of its own: exit work
// runs in reverse order of registration, so whatever the last switch-off goes
// through must be built here to outlive it. A platform library builds its board
// (libverdal: corvin::mock_failsafe_board); a module whose HAL names are bound
// from a platform library loaded before it has nothing to build
// (corvin::hal_failsafe_board_elsewhere).
CORVIN_HAL_LOCAL void beforeArming();

}  // namespace corvin::hal::motor::failsafe
