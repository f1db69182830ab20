// Claims and releases in the process-wide digital port registry.
#include "corvin/hal/digital.hpp"

#include "corvin/hal/detail/device_support.hpp"

namespace corvin::hal::digital {

namespace {
constexpr const char* kSource = "/project/modules/corvin-hal/src/Digital";
}

void DigitalSensor::registerDigitalPort(int port) {
    detail::claimPortOrWarn(registry_, port, kSource, "Digital");
}

void DigitalSensor::unregisterDigitalPort(int port) {
    registry_.release(port);
}

}  // namespace corvin::hal::digital
