// Analog input on the mock board.
#include "corvin/hal/analog.hpp"

#include <cstdint>

#include "corvin/hal/detail/device_support.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace corvin::hal::analog {

using platform::mock::core::MockPlatform;

AnalogSensor::AnalogSensor(int port_) : port(port_) {
    // The limit is checked before the port is registered.
    detail::checkPortRange(port, 5);
    registerAnalogPort(port);
    MockPlatform::instance().init();
}

AnalogSensor::~AnalogSensor() {
    // Undoes the registration made in the constructor.
    unregisterAnalogPort(port);
}

int AnalogSensor::read() const {
    // The narrowing cast keeps the value for ports 0 to 5, the constructor's upper limit.
    return MockPlatform::instance().getAnalog(static_cast<std::uint8_t>(port));
}

}  // namespace corvin::hal::analog
