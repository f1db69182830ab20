// Servo on the mock board.
#include "corvin/hal/servo.hpp"

#include <cstdint>

#include "corvin/hal/detail/device_support.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace corvin::hal::servo {

namespace {

using platform::mock::core::MockPlatform;
using platform::mock::core::ServoMode;

constexpr int kBoardChannels = 4;

// Truncated toward zero and held within the board's 16-bit range; NaN gives 0.
// (Taking the low 16 bits instead would turn 70000 into 4464.)
std::uint16_t boardValue(float position) {
    // The negated test catches NaN along with zero and negative positions.
    if (!(position > 0.0f)) {
        return 0;
    }
    // Converting a float beyond the 16-bit range would be undefined, so the limit is applied
    // before the cast. 1234.9 passes through and becomes 1234.
    if (position >= 65535.0f) {
        return 65535;
    }
    return static_cast<std::uint16_t>(position);
}

void send(int port, ServoMode mode, float position) {
    MockPlatform::instance().setServo(static_cast<std::uint8_t>(port), mode, boardValue(position));
}

}  // namespace

// Sends no servo command; enable() before any setPosition() therefore sends position 0.
Servo::Servo(int port_) : position(0.0f), port(port_) {
    detail::checkPortRange(port, 4);
    registerServoPort(port);
    MockPlatform::instance().init();
}

Servo::~Servo() {
    unregisterServoPort(port);
}

void Servo::setPosition(float newPosition) {
    // Stored as given, before the board's limits apply: after 70000 the board gets 65535, but
    // getPosition() returns 70000.
    position = newPosition;
    send(port, ServoMode::Enabled, position);
}

float Servo::getPosition() const {
    return position;
}

void Servo::enable() const {
    send(port, ServoMode::Enabled, position);
}

void Servo::disable() const {
    // The stored position is kept, so a later enable() sends it again.
    send(port, ServoMode::Disabled, position);
}

void Servo::setSmoothPosition(float newPosition, float /*speed*/, int /*step*/) {
    // Jumps straight to the target; speed and step have no effect.
    setPosition(newPosition);
}

void Servo::fullyDisableAll() {
    MockPlatform& board = MockPlatform::instance();
    for (int channel = 0; channel < kBoardChannels; ++channel) {
        // Servo objects keep their stored positions, so enable() on one sends its old position
        // again.
        board.setServo(static_cast<std::uint8_t>(channel), ServoMode::FullyDisabled, 0);
    }
}

}  // namespace corvin::hal::servo
