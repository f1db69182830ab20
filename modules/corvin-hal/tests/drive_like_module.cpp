// Built like the drive module: hidden visibility, its own fail-safe, and the HAL
// motor names left to be bound from the platform library at load time.
#include "corvin/hal/detail/motor_fail_safe.hpp"
#include "corvin/hal/motor.hpp"

#define DRIVE_LIKE_API extern "C" __attribute__((visibility("default")))

DRIVE_LIKE_API int drive_like_motor_port_claimed(int port) {
    return corvin::hal::motor::Motor::registry_.isClaimed(port) ? 1 : 0;
}

DRIVE_LIKE_API void* drive_like_motor_registry() {
    return &corvin::hal::motor::Motor::registry_;
}

DRIVE_LIKE_API int drive_like_fail_safe_watching() {
    return corvin::hal::motor::failsafe::isWatching() ? 1 : 0;
}

DRIVE_LIKE_API int drive_like_fail_safe_switched_off() {
    return corvin::hal::motor::failsafe::hasSwitchedOff() ? 1 : 0;
}
