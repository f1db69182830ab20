// Claims and releases in the process-wide analog port registry.
#include "corvin/hal/analog.hpp"

#include "corvin/hal/detail/device_support.hpp"

namespace corvin::hal::analog {

namespace {
constexpr const char* kSource = "/project/modules/corvin-hal/src/Analog";
}

void AnalogSensor::registerAnalogPort(int port) {
    detail::claimPortOrWarn(registry_, port, kSource, "Analog");
}

void AnalogSensor::unregisterAnalogPort(int port) {
    registry_.release(port);
}

}  // namespace corvin::hal::analog
