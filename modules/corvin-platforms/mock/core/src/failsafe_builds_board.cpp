// The fail-safe of the library that holds the mock board (libverdal) switches the
// motors off through that board, also at exit. Exit work runs in reverse order of
// registration: the board, built here before the fail-safe registers its own, is
// destroyed after the last switch-off.
#include "corvin/hal/detail/motor_fail_safe.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace corvin::hal::motor::failsafe {

void beforeArming() {
    platform::mock::core::MockPlatform::instance();
}

}  // namespace corvin::hal::motor::failsafe
