// The fail-safe of a module whose HAL names are bound at load time from a
// platform library loaded before it (the drive module): that library's own
// fail-safe built its board before registering any exit work, and this module
// names no board, so there is nothing to build first.
#include "corvin/hal/detail/motor_fail_safe.hpp"

namespace corvin::hal::motor::failsafe {

void beforeArming() {}

}  // namespace corvin::hal::motor::failsafe
