#pragma once
// The simulated controller board behind every HAL device of libverdal.
//
// One board per process, reached through instance(). It models four motor
// channels, four servo channels, six analog inputs (0..1023), sixteen digital
// inputs and a nine-axis IMU, adds Gaussian noise to what it reports, and can own
// one robot simulation (corvin::sim::SimWorld) that motor commands drive and that
// answers encoder, back-EMF, analog and yaw-rate readings.
//
// Locking: a state mutex (channels, inputs, IMU, noise generator) and a
// simulation mutex (simulation, origin, auto-tick settings), both BoardMutex. No operation holds
// both at once; operations that need both take them one after the other. Nothing
// is written to standard error while either is held: what the simulation reports
// (its iteration-limit line) is written once the simulation mutex is released (after
// autoTickLocked, by the next board call that steps or replaces the simulation).
// Channel or input numbers outside the modelled range are ignored by setters and
// read as 0 (false).
//
// Auto-tick (off by default): getAnalog, getGyroZ and autoTickIfEnabled step the
// simulation by the clock time elapsed since the previous check, at most
// autoTickMaxStep per reading; time beyond that is dropped, and a clock that
// stands still or runs backwards causes no step. The clock is called with no lock
// held; of readings that overlap on several threads, one that another has
// overtaken steps only time not yet stepped, so no interval is stepped twice.
//
// Lifetime: the board is built while libverdal is loaded, before any other static
// initialisation of the library, so it outlives every exit-time switch-off of the
// motor fail-safes registered afterwards. Code that must use the board during
// exit should call instance() before registering its own exit work.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "corvin/map/world_map.hpp"
#include "corvin/sim/sim_world.hpp"
#include "platform/mock/core/board_mutex.hpp"
#include "platform/mock/core/board_noise.hpp"

namespace platform::mock::core {

enum class MotorDir : std::uint8_t { Off = 0, Reverse = 1, Forward = 2 };

enum class ServoMode : std::uint8_t { FullyDisabled = 0, Disabled = 1, Enabled = 2 };

struct MotorState {
    MotorDir dir = MotorDir::Off;
    std::uint32_t value = 0;  // power percentage x 4, or |velocity command|
    float position = 0.0f;    // simple motor model, ticks
    float bemf = 0.0f;        // simple motor model
};

struct ServoState {
    ServoMode mode = ServoMode::Disabled;
    std::uint16_t position = 1500;
};

class PLATFORM_MOCK_API MockPlatform {
public:
    // Seconds as a double; must be callable from any thread that reads the board.
    // The board calls it with neither of its mutexes held, so it may block or let
    // other threads run; it must not take a reading that auto-ticks (that reading
    // would call it again). A clock replaced while a thread is inside it is
    // released when that call returns.
    using ClockSource = std::function<double()>;

    static constexpr std::uint8_t kMotorChannels = 4;
    static constexpr std::uint8_t kServoChannels = 4;
    static constexpr std::uint8_t kAnalogInputs = 6;
    static constexpr std::uint8_t kDigitalInputs = 16;
    static constexpr std::uint16_t kAnalogMax = 1023;
    static constexpr float kDefaultAutoTickMaxStep = 0.05f;

    // The one board of the process, created on first use.
    static MockPlatform& instance() {
        static MockPlatform impl;
        return impl;
    }

    // Seconds on the monotonic clock since the first call of this function in the
    // process.
    static double defaultClock();

    MockPlatform(const MockPlatform&) = delete;
    MockPlatform& operator=(const MockPlatform&) = delete;
    ~MockPlatform();

    // --- housekeeping ---
    bool init();
    // System-clock microseconds since the board was built.
    std::int64_t getLastUpdateUs() const;
    // One step of the simple motor model (used when no simulation is attached).
    bool update();
    // The step itself; the caller holds the state mutex.
    void updateMotorSimulation();

    // --- motor channels 0..3 ---
    void setMotor(std::uint8_t channel, MotorDir dir, std::uint32_t value);
    // Forward: value / 4, Reverse: -(value / 4), otherwise 0.
    int motorCommandToSignedPercent(MotorDir dir, std::uint32_t value) const;
    // velocity in encoder ticks per 5 ms.
    void setMotorVelocity(std::uint8_t channel, int velocity);
    float getBemf(std::uint8_t channel) const;
    int getMotorPosition(std::uint8_t channel) const;
    // setMotorVelocity(channels[i], velocities[i]) for i = 0..count-1, and
    // getMotorPosition(channels[i]) into positions[i]: the same effects and readings as
    // those calls one after the other, with each mutex taken once for all channels
    // instead of once per channel (a kinematics commands and reads every wheel each
    // control cycle). Single-channel callers see no difference; a concurrent reader
    // may see all channels' board state set before any of them reaches the simulation.
    void setMotorVelocities(const std::uint8_t* channels, const int* velocities, std::size_t count);
    void getMotorPositions(const std::uint8_t* channels, int* positions, std::size_t count) const;
    MotorState getMotorState(std::uint8_t channel) const;

    // --- servo channels 0..3 ---
    void setServo(std::uint8_t channel, ServoMode mode, std::uint16_t position);
    ServoState getServoState(std::uint8_t channel) const;

    // --- digital inputs 0..15 ---
    bool getDigital(std::uint8_t input) const;
    std::uint16_t getDigitalRaw() const;
    void setDigitalValue(std::uint8_t input, bool on);

    // --- analog inputs 0..5 ---
    void setAnalogValue(std::uint8_t input, std::uint16_t value);  // limited to 1023
    std::uint16_t getAnalog(std::uint8_t input) const;             // may auto-tick

    // --- IMU (stored value plus noise) ---
    void setIMUValues(float gx, float gy, float gz, float ax, float ay, float az, float mx, float my, float mz);
    float getGyroX() const;
    float getGyroY() const;
    float getGyroZ() const;  // simulated yaw rate when attached; may auto-tick
    // The three gyro readings at once, as getGyroX, getGyroY and getGyroZ give them
    // one after the other (the same noise samples in that order), taking each mutex
    // only once.
    void getGyro(float* xyz) const;
    float getAccelX() const;
    float getAccelY() const;
    float getAccelZ() const;
    float getMagX() const;
    float getMagY() const;
    float getMagZ() const;

    // One noise sample (mean 0, deviation 0.01) added to x; the caller holds the
    // state mutex.
    float addNoise(float x) const;

    // --- simulation ---
    // Replaces any attached simulation with a new one placed at `start` (cm, cm,
    // rad), which also becomes the origin of simRelativePose.
    void configureSim(const corvin::sim::RobotConfig& config, const corvin::sim::SimMotorMap& motorMap,
                      corvin::map::WorldMap map, const corvin::sim::Pose2D& start);
    void detachSim();
    bool hasSim() const;
    // Unlocked; valid until the next configureSim/detachSim or the board's end,
    // and not to be used concurrently with those.
    corvin::sim::SimWorld* sim();
    corvin::sim::Pose2D simPose() const;
    corvin::sim::Pose2D simRelativePose() const;
    void resetSimOrigin();
    // For readers that step the simulation before reading its pose (the odometry):
    // without a simulation false and `pose` untouched; with one, one auto-tick check,
    // then the pose (simPose / simRelativePose: zeros if detached meanwhile) and true.
    // The same as hasSim(), autoTickIfEnabled() and the pose reading in turn, in one
    // pass through the simulation mutex while auto-tick is off.
    bool tickedSimPose(corvin::sim::Pose2D& pose) const;
    bool tickedSimRelativePose(corvin::sim::Pose2D& pose) const;
    float simYawRate() const;
    // One explicit step of dt seconds; does not restart the auto-tick interval.
    void tickSim(float dt);

    // --- auto-tick ---
    void setAutoTickEnabled(bool on);
    bool isAutoTickEnabled() const;
    // An empty callable installs defaultClock. The clock's first reading is taken
    // before it is installed: if that throws, the board keeps its clock.
    void setClockSource(ClockSource clock);
    // Only finite values greater than 0 are taken; anything else is ignored.
    void setAutoTickMaxStep(float seconds);
    float getAutoTickMaxStep() const;
    // One auto-tick check for code that holds the simulation mutex; the clock is
    // then called under it. The board's own readings call it with the mutex
    // released.
    void autoTickLocked() const;
    void autoTickIfEnabled() const;

private:
    MockPlatform();

    // A clock reading taken with the simulation mutex released, and what it was
    // taken against.
    struct ClockReading {
        double now;
        std::uint64_t clockGeneration;
        std::uint64_t tickGeneration;
    };

    // The caller holds `lock` on simMutex: releases it, reads the clock, takes it
    // again.
    ClockReading readClockUnlocked(std::unique_lock<BoardMutex>& lock) const;
    // Whether the reading may still move lastTickTime (simMutex held).
    bool readingApplies(const ClockReading& reading) const;
    void setLastTickTime(double now) const;
    // Ends the interval at the finite reading `now` and steps the attached
    // simulation by it, at most autoTickMaxStep (simMutex held).
    void stepTo(double now) const;
    // One auto-tick check that calls the clock with simMutex released; `lock` holds
    // simMutex before and after.
    void autoTickRelocking(std::unique_lock<BoardMutex>& lock) const;

    // simRelativePose with simMutex held.
    corvin::sim::Pose2D relativePoseLocked() const;
    // origin = pose, with its cos and sin (simMutex held).
    void setOriginLocked(const corvin::sim::Pose2D& pose);
    // One auto-tick check, then `read` of the simulation, all under simMutex (the
    // clock called with it released); false without a simulation. With auto-tick off
    // and no report held, one short pass through the mutex.
    template <class Read>
    bool tickedRead(Read read) const;
    // tickedRead's path when a step may be due or reports are held; the mutex is
    // taken anew.
    template <class Read>
    __attribute__((noinline)) bool tickedReadReporting(Read& read) const;
    // One auto-tick check, then the simulated yaw rate; `simulated` false (and 0)
    // without a simulation.
    float tickedYawRate(bool& simulated) const;

    // Reads `stored` (a field of the state part) under the state mutex, plus noise.
    float storedWithNoise(const float& stored) const;

    // --- state part ---
    mutable BoardMutex stateMutex;
    std::array<MotorState, kMotorChannels> motors{};
    std::array<ServoState, kServoChannels> servos{};
    std::array<std::uint16_t, kAnalogInputs> analog{};
    std::uint16_t digital = 0;
    mutable Mt19937 rng;
    mutable PairedNormal noise{0.0f, 0.01f};
    std::array<float, 3> gyro{0.0f, 0.0f, 0.0f};
    std::array<float, 3> accel{0.0f, 0.0f, 9.81f};
    std::array<float, 3> mag{0.0f, 0.0f, 1.0f};
    std::chrono::system_clock::time_point createdAt;

    // --- simulation part ---
    mutable BoardMutex simMutex;
    std::unique_ptr<corvin::sim::SimWorld> simWorld;
    corvin::sim::Pose2D origin{};
    // cos and sin of origin.theta, taken whenever the origin is set: every relative
    // pose reading (three per control cycle) needs them.
    float originCos = 1.0f;
    float originSin = 0.0f;
    bool autoTick = false;
    // Shared so that a reading can take the clock under simMutex and call it after
    // releasing the mutex (copying the pointer does not allocate). Never null.
    std::shared_ptr<const ClockSource> clock;
    mutable double lastTickTime = 0.0;
    float autoTickMaxStep = kDefaultAutoTickMaxStep;
    // Bumped when the clock is replaced / when lastTickTime is written, so that a
    // reading taken outside the mutex can tell whether it has been overtaken.
    std::uint64_t clockGeneration = 0;
    mutable std::uint64_t tickGeneration = 0;
};

}  // namespace platform::mock::core
