// Digital input on the mock board.
#include "corvin/hal/digital.hpp"

#include <cstdint>

#include "corvin/hal/detail/device_support.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace corvin::hal::digital {

using platform::mock::core::MockPlatform;

// A new member stops the build here, before this constructor could write past storage sized for
// one int.
static_assert(sizeof(DigitalSensor) == sizeof(int), "other shared objects allocate DigitalSensor as one int");

DigitalSensor::DigitalSensor(int port_) : port(port_) {
    detail::checkPortRange(port, 15);
    registerDigitalPort(port);
    MockPlatform::instance().init();
}

DigitalSensor::~DigitalSensor() {
    // Gives back the port registered by the constructor.
    unregisterDigitalPort(port);
}

bool DigitalSensor::read() const {
    // Asks the board on each call; no reading is kept in the sensor.
    return MockPlatform::instance().getDigital(static_cast<std::uint8_t>(port));
}

}  // namespace corvin::hal::digital
