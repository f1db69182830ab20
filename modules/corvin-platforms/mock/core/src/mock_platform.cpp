#include "platform/mock/core/mock_platform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

namespace platform::mock::core {

namespace {

std::uint32_t magnitude(int v) {
    const auto u = static_cast<std::uint32_t>(v);
    return v < 0 ? 0u - u : u;
}

// What the simulation reported while the simulation mutex was held, written to
// standard error after the mutex is released: a stuck standard error (a full pipe
// nobody reads) must never hold up the board, and so the motor switch-off. Declare it
// before the lock so that it is written after the lock is gone.
class DeferredReports {
public:
    DeferredReports() = default;
    DeferredReports(const DeferredReports&) = delete;
    DeferredReports& operator=(const DeferredReports&) = delete;
    ~DeferredReports() {
        if (!text_.empty()) {
            std::fputs(text_.c_str(), stderr);
        }
    }

    void takeFrom(corvin::sim::SimWorld* sim) {
        if (sim != nullptr && sim->hasHeldReports()) {
            text_ += sim->takeHeldReports();
        }
    }

private:
    std::string text_;
};

// Built while the library loads, ahead of the library's other static objects, so
// that the board is destroyed only after every exit-time switch-off registered
// later (the motor fail-safes) has run.
struct EarlyBoard {
    EarlyBoard() { MockPlatform::instance(); }
};
__attribute__((init_priority(101))) EarlyBoard earlyBoard;

}  // namespace

double MockPlatform::defaultClock() {
    static const auto start = std::chrono::steady_clock::now();
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(ns) / 1e9;
}

MockPlatform::MockPlatform()
    : rng(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count())),
      createdAt(std::chrono::system_clock::now()),
      clock(std::make_shared<const ClockSource>(&MockPlatform::defaultClock)) {
    analog.fill(512);
}

MockPlatform::~MockPlatform() {
    auto fallback = std::make_shared<const ClockSource>(&MockPlatform::defaultClock);
    std::shared_ptr<const ClockSource> oldClock;
    std::unique_ptr<corvin::sim::SimWorld> oldSim;
    {
        std::lock_guard<BoardMutex> lock(simMutex);
        oldClock = std::exchange(clock, std::move(fallback));
        oldSim = std::move(simWorld);
    }
    oldClock.reset();
    oldSim.reset();
}

// --- housekeeping ---

bool MockPlatform::init() {
    std::lock_guard<BoardMutex> lock(stateMutex);
    return true;
}

std::int64_t MockPlatform::getLastUpdateUs() const {
    // createdAt never changes after construction: no lock needed.
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - createdAt).count();
}

bool MockPlatform::update() {
    std::lock_guard<BoardMutex> lock(stateMutex);
    updateMotorSimulation();
    return true;
}

void MockPlatform::updateMotorSimulation() {
    for (auto& m : motors) {
        if (m.dir == MotorDir::Off) {
            m.bemf = 0.0f;
            continue;
        }
        float s = static_cast<float>(m.value) / 400.0f;
        if (m.dir != MotorDir::Forward) {
            s = -s;
        }
        m.position += s * 0.1f;
        m.bemf = 12.0f * s + 0.5f * noise(rng);
    }
}

// --- motor channels ---

int MockPlatform::motorCommandToSignedPercent(MotorDir dir, std::uint32_t value) const {
    // value / 4 is at most 2^30 - 1, so both signs fit an int.
    const auto quarter = static_cast<int>(value / 4u);
    switch (dir) {
        case MotorDir::Forward:
            return quarter;
        case MotorDir::Reverse:
            return -quarter;
        default:
            return 0;
    }
}

void MockPlatform::setMotor(std::uint8_t channel, MotorDir dir, std::uint32_t value) {
    if (channel >= kMotorChannels) {
        return;
    }
    int percent = 0;
    {
        std::lock_guard<BoardMutex> lock(stateMutex);
        motors[channel].dir = dir;
        motors[channel].value = value;
        percent = motorCommandToSignedPercent(dir, value);
    }
    std::lock_guard<BoardMutex> lock(simMutex);
    if (simWorld) {
        simWorld->setMotorCommand(channel, percent);
    }
}

void MockPlatform::setMotorVelocity(std::uint8_t channel, int velocity) {
    setMotorVelocities(&channel, &velocity, 1);
}

void MockPlatform::setMotorVelocities(const std::uint8_t* channels, const int* velocities, std::size_t count) {
    {
        std::lock_guard<BoardMutex> lock(stateMutex);
        for (std::size_t i = 0; i < count; ++i) {
            if (channels[i] < kMotorChannels) {
                const int velocity = velocities[i];
                MotorState& motor = motors[channels[i]];
                motor.dir = velocity > 0 ? MotorDir::Forward : velocity < 0 ? MotorDir::Reverse : MotorDir::Off;
                motor.value = magnitude(velocity);
            }
        }
    }
    std::lock_guard<BoardMutex> lock(simMutex);
    if (simWorld) {
        for (std::size_t i = 0; i < count; ++i) {
            if (channels[i] < kMotorChannels) {
                simWorld->setMotorVelocityCommand(channels[i], velocities[i]);
            }
        }
    }
}

void MockPlatform::getMotorPositions(const std::uint8_t* channels, int* positions, std::size_t count) const {
    {
        std::lock_guard<BoardMutex> lock(simMutex);
        if (simWorld) {
            for (std::size_t i = 0; i < count; ++i) {
                positions[i] = channels[i] < kMotorChannels ? simWorld->motorPositionTicks(channels[i]) : 0;
            }
            return;
        }
    }
    std::lock_guard<BoardMutex> lock(stateMutex);
    for (std::size_t i = 0; i < count; ++i) {
        positions[i] =
            channels[i] < kMotorChannels ? corvin::sim::roundToIntSaturated(motors[channels[i]].position) : 0;
    }
}

float MockPlatform::getBemf(std::uint8_t channel) const {
    if (channel >= kMotorChannels) {
        return 0.0f;
    }
    {
        std::lock_guard<BoardMutex> lock(simMutex);
        if (simWorld) {
            return static_cast<float>(simWorld->motorBemf(channel));
        }
    }
    std::lock_guard<BoardMutex> lock(stateMutex);
    return motors[channel].bemf;
}

int MockPlatform::getMotorPosition(std::uint8_t channel) const {
    int position = 0;
    getMotorPositions(&channel, &position, 1);
    return position;
}

MotorState MockPlatform::getMotorState(std::uint8_t channel) const {
    if (channel >= kMotorChannels) {
        return MotorState{};
    }
    std::lock_guard<BoardMutex> lock(stateMutex);
    return motors[channel];
}

// --- servos ---

void MockPlatform::setServo(std::uint8_t channel, ServoMode mode, std::uint16_t position) {
    if (channel >= kServoChannels) {
        return;
    }
    std::lock_guard<BoardMutex> lock(stateMutex);
    servos[channel] = ServoState{mode, position};
}

ServoState MockPlatform::getServoState(std::uint8_t channel) const {
    if (channel >= kServoChannels) {
        return ServoState{ServoMode::FullyDisabled, 0};
    }
    std::lock_guard<BoardMutex> lock(stateMutex);
    return servos[channel];
}

// --- digital inputs ---

bool MockPlatform::getDigital(std::uint8_t input) const {
    if (input >= kDigitalInputs) {
        return false;
    }
    std::lock_guard<BoardMutex> lock(stateMutex);
    return ((digital >> input) & 1u) != 0;
}

std::uint16_t MockPlatform::getDigitalRaw() const {
    std::lock_guard<BoardMutex> lock(stateMutex);
    return digital;
}

void MockPlatform::setDigitalValue(std::uint8_t input, bool on) {
    if (input >= kDigitalInputs) {
        return;
    }
    const auto bit = static_cast<std::uint16_t>(1u << input);
    std::lock_guard<BoardMutex> lock(stateMutex);
    digital = on ? static_cast<std::uint16_t>(digital | bit) : static_cast<std::uint16_t>(digital & ~bit);
}

// --- analog inputs ---

void MockPlatform::setAnalogValue(std::uint8_t input, std::uint16_t value) {
    if (input >= kAnalogInputs) {
        return;
    }
    std::lock_guard<BoardMutex> lock(stateMutex);
    analog[input] = std::min(value, kAnalogMax);
}

std::uint16_t MockPlatform::getAnalog(std::uint8_t input) const {
    if (input >= kAnalogInputs) {
        return 0;
    }
    {
        DeferredReports reports;
        std::unique_lock<BoardMutex> lock(simMutex);
        autoTickRelocking(lock);
        reports.takeFrom(simWorld.get());
        if (simWorld) {
            if (const auto simulated = simWorld->readAnalog(input)) {
                return *simulated;
            }
        }
    }
    float value = 0.0f;
    {
        std::lock_guard<BoardMutex> lock(stateMutex);
        const auto raw = static_cast<float>(analog[input]);
        value = raw + 10.0f * noise(rng);
    }
    value = std::clamp(value, 0.0f, static_cast<float>(kAnalogMax));
    return static_cast<std::uint16_t>(value);
}

// --- IMU ---

void MockPlatform::setIMUValues(float gx, float gy, float gz, float ax, float ay, float az, float mx, float my,
                                float mz) {
    std::lock_guard<BoardMutex> lock(stateMutex);
    gyro = {gx, gy, gz};
    accel = {ax, ay, az};
    mag = {mx, my, mz};
}

float MockPlatform::addNoise(float x) const {
    return x + noise(rng);
}

float MockPlatform::storedWithNoise(const float& stored) const {
    std::lock_guard<BoardMutex> lock(stateMutex);
    return addNoise(stored);
}

float MockPlatform::getGyroX() const {
    return storedWithNoise(gyro[0]);
}
float MockPlatform::getGyroY() const {
    return storedWithNoise(gyro[1]);
}

float MockPlatform::getGyroZ() const {
    bool simulated = false;
    const float yaw = tickedYawRate(simulated);
    std::lock_guard<BoardMutex> lock(stateMutex);
    return addNoise(simulated ? yaw : gyro[2]);
}

void MockPlatform::getGyro(float* xyz) const {
    bool simulated = false;
    const float yaw = tickedYawRate(simulated);
    std::lock_guard<BoardMutex> lock(stateMutex);
    xyz[0] = addNoise(gyro[0]);
    xyz[1] = addNoise(gyro[1]);
    xyz[2] = addNoise(simulated ? yaw : gyro[2]);
}

float MockPlatform::getAccelX() const {
    return storedWithNoise(accel[0]);
}
float MockPlatform::getAccelY() const {
    return storedWithNoise(accel[1]);
}
float MockPlatform::getAccelZ() const {
    return storedWithNoise(accel[2]);
}
float MockPlatform::getMagX() const {
    return storedWithNoise(mag[0]);
}
float MockPlatform::getMagY() const {
    return storedWithNoise(mag[1]);
}
float MockPlatform::getMagZ() const {
    return storedWithNoise(mag[2]);
}

// --- simulation ---

void MockPlatform::configureSim(const corvin::sim::RobotConfig& config, const corvin::sim::SimMotorMap& motorMap,
                                corvin::map::WorldMap map, const corvin::sim::Pose2D& start) {
    // Set up completely before it replaces the attached simulation, so that a
    // rejected start pose leaves the board as it was.
    auto fresh = std::make_unique<corvin::sim::SimWorld>();
    fresh->holdReports(true);
    fresh->configure(config, motorMap);
    fresh->setMap(std::move(map));
    fresh->setPose(start);

    DeferredReports reports;
    std::unique_ptr<corvin::sim::SimWorld> previous;
    {
        std::lock_guard<BoardMutex> lock(simMutex);
        previous = std::exchange(simWorld, std::move(fresh));
        setOriginLocked(start);
    }
    reports.takeFrom(previous.get());
}

void MockPlatform::detachSim() {
    DeferredReports reports;
    std::unique_ptr<corvin::sim::SimWorld> previous;
    {
        std::lock_guard<BoardMutex> lock(simMutex);
        previous = std::move(simWorld);
    }
    reports.takeFrom(previous.get());
}

bool MockPlatform::hasSim() const {
    std::lock_guard<BoardMutex> lock(simMutex);
    return simWorld != nullptr;
}

corvin::sim::SimWorld* MockPlatform::sim() {
    return simWorld.get();
}

corvin::sim::Pose2D MockPlatform::simPose() const {
    std::lock_guard<BoardMutex> lock(simMutex);
    return simWorld ? simWorld->pose : corvin::sim::Pose2D{};
}

corvin::sim::Pose2D MockPlatform::simRelativePose() const {
    std::lock_guard<BoardMutex> lock(simMutex);
    return relativePoseLocked();
}

corvin::sim::Pose2D MockPlatform::relativePoseLocked() const {
    if (!simWorld) {
        return corvin::sim::Pose2D{};
    }
    const auto& p = simWorld->pose;
    const float dx = p.x - origin.x;
    const float dy = p.y - origin.y;
    const float c = originCos;
    const float s = originSin;
    return corvin::sim::Pose2D{dx * c + dy * s, -dx * s + dy * c, corvin::sim::wrapAngle(p.theta - origin.theta)};
}

void MockPlatform::setOriginLocked(const corvin::sim::Pose2D& pose) {
    origin = pose;
    originCos = std::cos(origin.theta);
    originSin = std::sin(origin.theta);
}

template <class Read>
bool MockPlatform::tickedRead(Read read) const {
    {
        // The usual case (auto-tick off, nothing held to report) in one short pass.
        std::lock_guard<BoardMutex> lock(simMutex);
        if (!simWorld) {
            return false;
        }
        if (!autoTick && !simWorld->hasHeldReports()) {
            read();
            return true;
        }
    }
    return tickedReadReporting(read);
}

template <class Read>
bool MockPlatform::tickedReadReporting(Read& read) const {
    DeferredReports reports;
    std::unique_lock<BoardMutex> lock(simMutex);
    if (!simWorld) {
        return false;
    }
    autoTickRelocking(lock);
    reports.takeFrom(simWorld.get());
    read();
    return true;
}

float MockPlatform::tickedYawRate(bool& simulated) const {
    float yaw = 0.0f;
    simulated = false;
    tickedRead([&] {
        // The simulation may have gone while the clock was read.
        if (simWorld) {
            simulated = true;
            yaw = simWorld->yawRate;
        }
    });
    return yaw;
}

bool MockPlatform::tickedSimPose(corvin::sim::Pose2D& pose) const {
    return tickedRead([&] { pose = simWorld ? simWorld->pose : corvin::sim::Pose2D{}; });
}

bool MockPlatform::tickedSimRelativePose(corvin::sim::Pose2D& pose) const {
    return tickedRead([&] { pose = relativePoseLocked(); });
}

void MockPlatform::resetSimOrigin() {
    std::lock_guard<BoardMutex> lock(simMutex);
    if (simWorld) {
        setOriginLocked(simWorld->pose);
    }
}

float MockPlatform::simYawRate() const {
    std::lock_guard<BoardMutex> lock(simMutex);
    return simWorld ? simWorld->yawRate : 0.0f;
}

void MockPlatform::tickSim(float dt) {
    DeferredReports reports;
    std::lock_guard<BoardMutex> lock(simMutex);
    if (simWorld) {
        simWorld->tick(dt);
        reports.takeFrom(simWorld.get());
    }
}

// --- auto-tick ---

void MockPlatform::setAutoTickEnabled(bool on) {
    std::unique_lock<BoardMutex> lock(simMutex);
    const ClockReading reading = readClockUnlocked(lock);
    autoTick = on;
    if (readingApplies(reading)) {
        setLastTickTime(reading.now);
    }
}

bool MockPlatform::isAutoTickEnabled() const {
    std::lock_guard<BoardMutex> lock(simMutex);
    return autoTick;
}

void MockPlatform::setClockSource(ClockSource source) {
    if (!source) {
        source = &MockPlatform::defaultClock;
    }
    auto fresh = std::make_shared<const ClockSource>(std::move(source));
    // The first reading is taken before the clock is installed, so that no check
    // ever measures the new clock against an interval begun on the old one.
    const double now = (*fresh)();
    std::shared_ptr<const ClockSource> previous;  // released after the mutex
    std::lock_guard<BoardMutex> lock(simMutex);
    previous = std::exchange(clock, std::move(fresh));
    ++clockGeneration;
    if (std::isfinite(now)) {
        setLastTickTime(now);
    }
}

void MockPlatform::setAutoTickMaxStep(float seconds) {
    if (!(std::isfinite(seconds) && seconds > 0.0f)) {
        return;
    }
    std::lock_guard<BoardMutex> lock(simMutex);
    autoTickMaxStep = seconds;
}

float MockPlatform::getAutoTickMaxStep() const {
    std::lock_guard<BoardMutex> lock(simMutex);
    return autoTickMaxStep;
}

// The clock is called with simMutex released: a clock that lets other threads run
// (a Python callable lets the interpreter switch threads) would otherwise deadlock
// against a thread that holds what the clock waits for and waits for simMutex.
MockPlatform::ClockReading MockPlatform::readClockUnlocked(std::unique_lock<BoardMutex>& lock) const {
    ClockReading reading{0.0, clockGeneration, tickGeneration};
    {
        const auto source = clock;
        lock.unlock();
        reading.now = (*source)();
        // `source` goes before the mutex is taken again: it may be the last owner
        // of a clock replaced meanwhile, and releasing a clock may need other locks.
    }
    lock.lock();
    return reading;
}

// With nothing in between (always so on one thread) every finite reading counts,
// so lastTickTime follows a clock that runs backwards. A reading overtaken while
// the mutex was free counts only when it is of the installed clock and newer than
// what was recorded meanwhile: an older one would hand the same time out twice.
bool MockPlatform::readingApplies(const ClockReading& reading) const {
    // A reading that is not a number (or infinite) would poison every later
    // interval; it is skipped and the previous reading stays the reference.
    if (!std::isfinite(reading.now) || reading.clockGeneration != clockGeneration) {
        return false;
    }
    return reading.tickGeneration == tickGeneration || reading.now > lastTickTime;
}

void MockPlatform::setLastTickTime(double now) const {
    lastTickTime = now;
    ++tickGeneration;
}

void MockPlatform::stepTo(double now) const {
    const double dt = now - lastTickTime;
    setLastTickTime(now);
    if (!(dt > 0.0)) {
        return;
    }
    const double step = std::min(dt, static_cast<double>(autoTickMaxStep));
    simWorld->tick(static_cast<float>(step));
}

void MockPlatform::autoTickLocked() const {
    if (!autoTick || !simWorld) {
        return;
    }
    const double now = (*clock)();
    if (std::isfinite(now)) {
        stepTo(now);
    }
}

void MockPlatform::autoTickRelocking(std::unique_lock<BoardMutex>& lock) const {
    if (!autoTick || !simWorld) {
        return;
    }
    const ClockReading reading = readClockUnlocked(lock);
    // Auto-tick may have been switched off, or the simulation detached, meanwhile.
    if (autoTick && simWorld && readingApplies(reading)) {
        stepTo(reading.now);
    }
}

void MockPlatform::autoTickIfEnabled() const {
    DeferredReports reports;
    std::unique_lock<BoardMutex> lock(simMutex);
    autoTickRelocking(lock);
    reports.takeFrom(simWorld.get());
}

}  // namespace platform::mock::core
