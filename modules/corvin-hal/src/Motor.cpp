// Claims and releases in the process-wide motor port registry.
#include "corvin/hal/motor.hpp"

#include "corvin/hal/detail/device_support.hpp"

namespace corvin::hal::motor {

namespace {
constexpr const char* kSource = "/project/modules/corvin-hal/src/Motor";
}

void Motor::registerMotorPort(int port) {
    detail::claimPortOrWarn(registry_, port, kSource, "Motor");
}

void Motor::unregisterMotorPort(int port) {
    registry_.release(port);
}

}  // namespace corvin::hal::motor
