// Motor on the mock board.
#include "corvin/hal/motor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <typeinfo>

#include "corvin/foundation/logging.hpp"
#include "corvin/foundation/speed_mode.hpp"
#include "corvin/hal/detail/device_support.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace corvin::hal::motor {

namespace {

constexpr const char* kSource = "/project/modules/corvin-platforms/mock/motor/src/Motor";
constexpr int kLastPort = 4;
constexpr int kBoardChannels = 4;
// Floor for the time constant, so that getBemf never divides by zero.
constexpr double kMinBemfTau = 1e-6;
constexpr std::chrono::milliseconds kSwitchOffLogPatience{100};

using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;

// Infinities and NaN are not finite.
bool isFinite(double value) {
    // fabs turns both infinities into one value above the largest double, and any comparison with
    // NaN is false, so one test covers all three.
    return std::fabs(value) <= std::numeric_limits<double>::max();
}

// Throws at the first bad field and changes nothing. Callers run it before claiming a port or
// replacing a calibration, so a rejected one has no effect. Gains are checked only when present.
void validate(const foundation::MotorCalibration& c) {
    // Written so that a NaN fails every check it meets.
    if (!(c.ticks_to_rad > 0.0)) {
        throw std::invalid_argument("MotorCalibration: ticks_to_rad must be > 0");
    }
    if (!(c.vel_lpf_alpha >= 0.0 && c.vel_lpf_alpha <= 1.0)) {
        throw std::invalid_argument("MotorCalibration: vel_lpf_alpha must be in [0, 1]");
    }
    if (!isFinite(c.bemf_offset)) {
        throw std::invalid_argument("MotorCalibration: bemf_offset must be finite");
    }
    if (!(isFinite(c.static_friction_pct) && c.static_friction_pct >= 0.0)) {
        throw std::invalid_argument("MotorCalibration: static_friction_pct must be finite and >= 0");
    }
    if (c.pid_gains && !(isFinite(c.pid_gains->kp) && isFinite(c.pid_gains->ki) && isFinite(c.pid_gains->kd))) {
        throw std::invalid_argument("MotorCalibration: pid gains must be finite");
    }
}

std::uint8_t channelOf(int port) {
    return static_cast<std::uint8_t>(port);
}

// Mirroring the most negative int would overflow: mirror in a wider type and hold
// the result within int.
int mirrored(int value, bool invert) {
    // For example, -2147483648 inverted becomes 2147483648 here, which the check below holds at
    // 2147483647.
    const long long wide = invert ? -static_cast<long long>(value) : static_cast<long long>(value);
    if (wide > std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    // No lower check is needed: the smallest possible value is the most negative int itself,
    // passed through without inversion.
    return static_cast<int>(wide);
}

// Truncation toward zero, held within int; NaN reads as 0.
int truncateToInt(float value) {
    // NaN is the only value that differs from itself; converting it to int would be undefined.
    if (!(value == value)) {
        return 0;
    }
    // Compared with 2147483648 because float can hold that exactly but not 2147483647. The next
    // float below it is 2147483520, which converts without overflow.
    if (value >= 2147483648.0f) {
        return std::numeric_limits<int>::max();
    }
    if (value <= -2147483648.0f) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(value);
}

// A batch is passed to the board in pieces of at most this many motors.
constexpr std::size_t kBatch = 8;

// Whether the batch calls may take the board's locks once for all: only motors of
// this very class behave as the board calls below do.
template <class MotorPointer>
bool allPlainMotors(const MotorPointer* motors, std::size_t count) {
    // typeid on the dereferenced pointer gives the object's actual class, so a single derived
    // motor sends the whole call down the one-by-one path, where its own overrides run. An empty
    // list counts as plain.
    for (std::size_t i = 0; i < count; ++i) {
        if (typeid(*motors[i]) != typeid(Motor)) {
            return false;
        }
    }
    return true;
}

}  // namespace

Motor::Motor(int port_, bool inverted_, const foundation::MotorCalibration& calibration_)
    : port(port_), inverted(inverted_), calibration(calibration_) {
    // Both checks come before registration, so a throw from either leaves no port to give back.
    // Everything after registration sits inside the try block for the same reason.
    validate(calibration);
    detail::checkPortRange(port, kLastPort);
    registerMotorPort(port);
    try {
        MockPlatform::instance().init();
        CORVIN_LOG(logging::kProgress, kSource, "Mock Motor ctor port={} inverted={}", port, inverted);
        if (calibration.pid_gains) {
            Motor::setFirmwarePidGains(static_cast<float>(calibration.pid_gains->kp),
                                       static_cast<float>(calibration.pid_gains->ki),
                                       static_cast<float>(calibration.pid_gains->kd));
        }
    } catch (...) {
        // No destructor will run: give the port back.
        unregisterMotorPort(port);
        throw;
    }
}

Motor::~Motor() {
    // The channel is switched off while this object still holds the port; the other way round, the
    // brake could stop a motor that had just claimed it.
    Motor::brake();
    unregisterMotorPort(port);
}

void Motor::setSpeed(int percent) {
    if (percent < -100 || percent > 100) {
        throw std::out_of_range("speed -100 - 100");
    }
    MotorDir dir = MotorDir::Off;
    if (percent != 0) {
        // The comparison acts as an exclusive or: 50 gives Forward on a normal motor and Reverse
        // on an inverted one, and -50 the opposite. Zero stays Off either way.
        dir = ((percent > 0) != inverted) ? MotorDir::Forward : MotorDir::Reverse;
    }
    const auto magnitude = static_cast<std::uint32_t>(percent < 0 ? -percent : percent);
    // The sign has gone into dir, so only the magnitude is scaled: 25 percent is sent as 100 and
    // 100 percent as 400.
    MockPlatform::instance().setMotor(channelOf(port), dir, magnitude * 4U);
}

void Motor::setVelocity(int ticksPer5ms) {
    MockPlatform::instance().setMotorVelocity(channelOf(port), mirrored(ticksPer5ms, inverted));
    // Each velocity command restarts the simulated curve from zero. The commanded value does not
    // shape it; the steady state comes from setSimulatedBemfResponse.
    if (simBemfEnabled) {
        simBemfStart = std::chrono::steady_clock::now();
    }
}

// Has the same effect on each motor as setVelocity, but hands plain motors to the board in
// batches. Both arrays must hold count entries.
void Motor::setVelocities(Motor* const* motors, const int* ticksPer5ms, std::size_t count) {
    if (!allPlainMotors(motors, count)) {
        for (std::size_t i = 0; i < count; ++i) {
            motors[i]->setVelocity(ticksPer5ms[i]);
        }
        return;
    }
    for (std::size_t first = 0; first < count; first += kBatch) {
        // The last piece may be shorter: 10 motors go out as 8 and then 2, which keeps the
        // fixed-size arrays within bounds.
        const std::size_t n = std::min(kBatch, count - first);
        std::uint8_t channels[kBatch];
        int velocities[kBatch];
        for (std::size_t i = 0; i < n; ++i) {
            const Motor& motor = *motors[first + i];
            channels[i] = channelOf(motor.port);
            velocities[i] = mirrored(ticksPer5ms[first + i], motor.inverted);
        }
        MockPlatform::instance().setMotorVelocities(channels, velocities, n);
        // Curves restart after the board call, in the same order as in setVelocity.
        for (std::size_t i = 0; i < n; ++i) {
            Motor& motor = *motors[first + i];
            if (motor.simBemfEnabled) {
                motor.simBemfStart = std::chrono::steady_clock::now();
            }
        }
    }
}

void Motor::getPositions(const Motor* const* motors, int* positions, std::size_t count) {
    if (!allPlainMotors(motors, count)) {
        for (std::size_t i = 0; i < count; ++i) {
            positions[i] = motors[i]->getPosition();
        }
        return;
    }
    // Returns before the speed-mode check, so an empty list cannot fail it, just as the one-by-one
    // loop would check nothing.
    if (count == 0) {
        return;
    }
    // One check stands for the whole batch. It passes the same name as the single read, so both
    // report alike.
    foundation::SpeedModeContext::instance().assertBemfAvailable("Motor::getPosition");
    for (std::size_t first = 0; first < count; first += kBatch) {
        const std::size_t n = std::min(kBatch, count - first);
        std::uint8_t channels[kBatch];
        for (std::size_t i = 0; i < n; ++i) {
            channels[i] = channelOf(motors[first + i]->port);
        }
        MockPlatform::instance().getMotorPositions(channels, positions + first, n);
    }
}

void Motor::moveToPosition(int /*velocity*/, int /*position*/) {}

void Motor::moveRelative(int /*velocity*/, int /*delta*/) {}

int Motor::getPosition() const {
    foundation::SpeedModeContext::instance().assertBemfAvailable("Motor::getPosition");
    return MockPlatform::instance().getMotorPosition(channelOf(port));
}

// With a simulated response set, the result follows a first-order rise and the board is not asked.
// With a steady state of 200 and tau of 0.5 s, a read 0.5 s after the start gives (1 - e^-1) * 200
// = 126.4, rounded to 126. Otherwise the board's value is truncated, not rounded.
int Motor::getBemf() const {
    if (simBemfEnabled) {
        const auto elapsed = std::chrono::steady_clock::now() - simBemfStart;
        const double t =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
        const double value =
            (1.0 - std::exp(-t / std::max(simBemfTau, kMinBemfTau))) * static_cast<double>(simBemfSteadyState);
        return static_cast<int>(std::lround(value));
    }
    return truncateToInt(MockPlatform::instance().getBemf(channelOf(port)));
}

bool Motor::isDone() const {
    // Moves do nothing here, so none is ever pending; a caller that polls for completion leaves
    // its loop at once.
    return true;
}

void Motor::brake() {
    // The board receives the same command from brake() and off(); only the log line tells them
    // apart.
    MockPlatform::instance().setMotor(channelOf(port), MotorDir::Off, 0);
    CORVIN_LOG(logging::kProgress, kSource, "Mock Motor port={} brake", port);
}

void Motor::off() {
    MockPlatform::instance().setMotor(channelOf(port), MotorDir::Off, 0);
    CORVIN_LOG(logging::kProgress, kSource, "Mock Motor port={} off", port);
}

void Motor::resetPositionCounter() {}

const foundation::MotorCalibration& Motor::getCalibration() const {
    return calibration;
}

void Motor::setCalibration(const foundation::MotorCalibration& newCalibration) {
    // Checked before the assignment, so a throw leaves the old calibration in force.
    validate(newCalibration);
    calibration = newCalibration;
    // A calibration without gains leaves the last recorded gains as they were.
    if (calibration.pid_gains) {
        setFirmwarePidGains(static_cast<float>(calibration.pid_gains->kp),
                            static_cast<float>(calibration.pid_gains->ki),
                            static_cast<float>(calibration.pid_gains->kd));
    }
    CORVIN_LOG(logging::kProgress, kSource, "Mock Motor port={} setCalibration ticks_to_rad={}", port,
               calibration.ticks_to_rad);
}

int Motor::getPort() const {
    return port;
}

bool Motor::isInverted() const {
    return inverted;
}

// Only records the gains for getLastFirmwarePidGains; nothing is sent to the board, and no speed
// or velocity command here uses them.
void Motor::setFirmwarePidGains(float kp, float ki, float kd) {
    lastKp = kp;
    lastKi = ki;
    lastKd = kd;
    CORVIN_LOG(logging::kProgress, kSource, "Mock Motor port={} setFirmwarePidGains kp={} ki={} kd={}", port, kp, ki,
               kd);
}

void Motor::getLastFirmwarePidGains(float& kp, float& ki, float& kd) const {
    kp = lastKp;
    ki = lastKi;
    kd = lastKd;
}

void Motor::setSimulatedBemfResponse(int steadyState, double tau) {
    simBemfEnabled = true;
    simBemfSteadyState = steadyState;
    // Written so that NaN, zero and negative values all fall to the floor.
    simBemfTau = tau > kMinBemfTau ? tau : kMinBemfTau;
    // Starts the curve now, so getBemf has a valid start time even before the first velocity
    // command.
    simBemfStart = std::chrono::steady_clock::now();
    CORVIN_LOG(logging::kProgress, kSource, "Mock Motor port={} setSimulatedBemfResponse ss={} tau={}s", port,
               simBemfSteadyState, simBemfTau);
}

void Motor::clearSimulatedBemfResponse() {
    // getBemf goes back to the board's value. The steady state and tau stay stored but unused
    // until a response is set again.
    simBemfEnabled = false;
    CORVIN_LOG(logging::kProgress, kSource, "Mock Motor port={} clearSimulatedBemfResponse", port);
}

// Addresses the board's channels directly, so it needs no Motor object and leaves the state of
// existing ones alone.
void Motor::disableAll() {
    MockPlatform& board = MockPlatform::instance();
    for (int channel = 0; channel < kBoardChannels; ++channel) {
        board.setMotor(channelOf(channel), MotorDir::Off, 0);
    }
    // Runs from the fail-safe on its way to ending the process: the channels are off
    // by now, and the line must not hold that up when standard error is stuck.
    if (logging::is_enabled_for(logging::kProgress, kSource)) {
        logging::try_log(logging::kProgress, kSource, "Mock Motor disableAll executed", kSwitchOffLogPatience);
    }
}

void Motor::enableAll() {
    CORVIN_LOG(logging::kProgress, kSource, "Mock Motor enableAll executed (no-op on mock)");
}

}  // namespace corvin::hal::motor
