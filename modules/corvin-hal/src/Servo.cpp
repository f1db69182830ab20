// Claims and releases in the process-wide servo port registry.
#include "corvin/hal/servo.hpp"

#include "corvin/hal/detail/device_support.hpp"

namespace corvin::hal::servo {

namespace {
constexpr const char* kSource = "/project/modules/corvin-hal/src/Servo";
}

void Servo::registerServoPort(int port) {
    detail::claimPortOrWarn(registry_, port, kSource, "Servo");
}

void Servo::unregisterServoPort(int port) {
    registry_.release(port);
}

}  // namespace corvin::hal::servo
