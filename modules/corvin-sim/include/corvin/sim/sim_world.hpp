// Two-dimensional simulation of the robot on the table map.
//
// Positions in cm in the table frame (origin lower left, x right, y up), headings in
// radians counterclockwise from x and kept within [-pi, pi], wheel speeds in rad/s.
// All arithmetic is single precision. A SimWorld has no clock and no thread: it moves
// only when tick() is called, and it has no lock of its own. Even its const readings
// may advance the back-EMF noise generator, so every call must be serialised by the
// owner (the mock board's simulation mutex).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "corvin/map/world_map.hpp"
#include "corvin/sim/port_map.hpp"

// Exported from libverdal whatever visibility the library is built with.
#ifndef CORVIN_SIM_API
#define CORVIN_SIM_API __attribute__((visibility("default")))
#endif

namespace corvin::sim {

namespace collision {
struct MapIndex;
struct QueryScratch;
}  // namespace collision

inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;

// Robot pose: the rotation centre (cm) and the heading (rad).
struct Pose2D {
    float x = 0.0f;
    float y = 0.0f;
    float theta = 0.0f;
};

// Whether every component of the pose is a finite number.
inline bool isFinite(const Pose2D& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.theta);
}

struct Vec2 {
    float x = 0.0f;
    float y = 0.0f;
};

// Brings a heading into [-pi, pi] (same result as stepping by 2*pi for ordinary
// values; huge values are reduced in one step, so this never loops without bound).
// A non-finite value is returned unchanged: callers must not store it.
// The simulator's, the collision functions' and the mock board's one heading wrap.
CORVIN_SIM_API float wrapAngle(float angleRad);

// Nearest integer, halves away from zero, held within the int range (NaN reads 0):
// encoder ticks and back-EMF of a wheel that has turned very far cannot overflow.
CORVIN_SIM_API int roundToIntSaturated(float value);

// The robot's geometry. The outline is a rectangle lengthCm along the heading and
// widthCm across it; the rotation centre (the pose point) sits at
// (rotationCenterXCm forward, rotationCenterYCm left) of the outline's centre.
struct RobotConfig {
    // Carried along for the caller; the simulation only copies these.
    struct ExtraRecord {
        std::string name;
        float a = 0.0f;
        float b = 0.0f;
        std::uint8_t code = 0;
        float c = 0.0f;
    };

    float widthCm = 18.0f;
    float lengthCm = 18.0f;
    float rotationCenterXCm = 0.0f;
    float rotationCenterYCm = 0.0f;
    std::string driveType = "differential";  // informational; SimMotorMap::driveKind decides
    float wheelRadiusM = 0.03f;
    float trackWidthM = 0.15f;
    float wheelbaseM = 0.15f;  // four-wheel drive only
    std::vector<ExtraRecord> extraRecords1;
    std::vector<ExtraRecord> extraRecords2;
};

// Which motor port drives which wheel, and the motor model.
// driveKind 1: four wheels 0..3 with sideways motion (wheelPorts / wheelInverted);
// anything else: differential drive, wheel 0 left (leftPort), wheel 1 right (rightPort).
struct SimMotorMap {
    std::uint8_t driveKind = 0;
    std::uint8_t leftPort = 0;
    std::uint8_t rightPort = 1;
    bool leftInverted = false;
    bool rightInverted = false;
    std::array<std::uint8_t, 4> wheelPorts{0, 1, 2, 3};
    std::array<bool, 4> wheelInverted{false, false, false, false};
    float maxWheelOmega = 30.0f;       // rad/s at 100 % power
    float motorTau = 0.1f;             // s
    float ticksToRad = 0.0043633231f;  // 2*pi / 1440
    float velocityScale = 200.0f;      // velocity-command periods per second
    float viscousDamping = 0.0f;       // 1/s
    float coulombFriction = 0.0f;      // rad/s^2
    float bemfNoiseStd = 0.0f;         // back-EMF units; 0: no noise
};

// Where a simulated sensor sits on the robot, relative to the outline's centre.
struct SensorMount {
    std::string name;
    float xCm = 0.0f;  // forward
    float yCm = 0.0f;  // to the left
    std::uint8_t port = 0;
    float reserved = 0.0f;
    float headingRad = 0.0f;    // distance sensors: direction relative to the heading
    float maxRangeCm = 100.0f;  // distance sensors: range
};

class CORVIN_SIM_API SimWorld {
public:
    // A simulated analog sensor: kind 0 line sensor, 1 distance sensor.
    struct SensorEntry {
        std::uint8_t kind = 0;
        SensorMount mount;
    };

    // What portToWheelIndex returns when no wheel uses the port.
    static constexpr std::size_t kNoWheel = std::numeric_limits<std::size_t>::max();

    RobotConfig config;
    SimMotorMap motorMap;
    corvin::map::WorldMap map;
    Pose2D pose;
    std::array<float, 4> portTargetOmega{};  // target speed per motor port 0..3, before inversion
    std::array<float, 4> wheelOmega{};       // per wheel, rad/s
    std::array<float, 4> wheelAngle{};       // per wheel, rad
    float yawRate = 0.0f;                    // chassis yaw rate of the last tick, rad/s
    std::vector<Pose2D> trail;               // pose after every tick since the last setPose
    PortMap<SensorEntry> sensors;            // by analog port
    mutable std::mt19937 rng{42};
    mutable std::normal_distribution<float> noise{0.0f, 1.0f};

    SimWorld();

    // Copies both records and zeroes targets, wheel speeds and angles and the yaw rate.
    // Throws std::invalid_argument "RobotConfig: <field> must be finite and > 0" (sizes,
    // wheel radius, track, wheelbase) or "... must be finite" (rotation centre), and then
    // changes nothing.
    void configure(const RobotConfig& robotConfig, const SimMotorMap& motors);
    // The map's walls are indexed here for the collision step and the distance sensors:
    // change the map only through setMap, not by writing to `map`.
    void setMap(corvin::map::WorldMap newMap);
    // Sets the pose and restarts the trail with it. Throws std::invalid_argument when a
    // component is not finite (the pose is then unchanged).
    void setPose(const Pose2D& newPose);

    // Power command in percent (clamped to -100..100) for motor port 0..3; other ports
    // are ignored.
    void setMotorCommand(std::uint8_t port, int percent);
    // Velocity command in encoder ticks per velocity period for port 0..3; other ports
    // are ignored, and so is a command whose target speed would not be finite.
    void setMotorVelocityCommand(std::uint8_t port, int ticksPerPeriod);

    std::size_t activeWheelCount() const;
    std::uint8_t wheelPort(std::size_t wheel) const;
    bool wheelInverted(std::size_t wheel) const;
    std::size_t portToWheelIndex(std::uint8_t port) const;
    // Target speed of a wheel, inversion applied; 0 when its port is above 3.
    float targetOmega(std::size_t wheel) const;

    // Advances by dt seconds: wheels, kinematics, pose, walls, trail. A dt that is not
    // a finite positive number does nothing.
    void tick(float dt);

    // What the simulation reports on standard error (the collision step's iteration-limit
    // line) is written at once, unless reports are held: then it is kept (up to 64 KiB)
    // until takeHeldReports(), so that an owner that steps the simulation under a lock
    // can write it after releasing the lock.
    void holdReports(bool hold);
    bool hasHeldReports() const { return !heldReports_.empty(); }
    std::string takeHeldReports();

    // Simulated sensors on analog ports; attaching replaces any sensor on the port.
    void attachLineSensor(std::uint8_t port, float xCm, float yCm, std::string name);
    void attachDistanceSensor(std::uint8_t port, float xCm, float yCm, float headingRad, float maxRangeCm,
                              std::string name);
    void detachSensor(std::uint8_t port);

    Vec2 sensorWorldPosition(const SensorMount& mount) const;
    bool isSensorOnBlackLine(const SensorMount& mount) const;
    // 0 over black tape, 1023 elsewhere.
    std::uint16_t sampleLineSensor(const SensorEntry& entry) const;
    // The distance sensor's response curve over the ray-cast distance to the walls.
    std::uint16_t sampleDistanceSensor(const SensorEntry& entry) const;
    // The reading of the sensor on `port`; empty when there is none. Does not step.
    std::optional<std::uint16_t> readAnalog(std::uint8_t port) const {
        // Made here from a plain int: an optional returned by the library is assembled
        // in memory and read back whole, a stall on every reading.
        const int reading = analogReading(port);
        if (reading < 0) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(reading);
    }

    // Encoder position (ticks) and back-EMF (ticks per velocity period, with noise when
    // bemfNoiseStd > 0) of the wheel driven by `port`; 0 when no wheel uses it.
    // Both saturate at the int range.
    int motorPositionTicks(std::uint8_t port) const;
    int motorBemf(std::uint8_t port) const;

private:
    // What the queries keep from one call to the next: the pieces near the robot and
    // the cos and sin of its heading. A copy of the simulation starts without it.
    class Scratch {
    public:
        Scratch();
        Scratch(const Scratch&);
        Scratch& operator=(const Scratch&);
        ~Scratch();
        collision::QueryScratch& operator*() const { return *scratch_; }

    private:
        std::unique_ptr<collision::QueryScratch> scratch_;
    };

    void report(const std::string& line);
    // readAnalog's reading, or -1 when there is none.
    int analogReading(std::uint8_t port) const;
    // The reading of `entry` on `port` when none is kept for it (whyNotKept: what the
    // kept readings said): at a new pose, made together with those of the sensors read
    // at the pose before.
    int readAfresh(std::uint8_t port, const SensorEntry& entry, int whyNotKept) const;
    // Plans the readings of a new pose: `port`'s and those of the sensors read at the pose
    // before, as they are now.
    void planReadings(std::uint8_t port, const SensorEntry& entry) const;
    // Makes the planned readings at the present pose over `index`.
    void readPlanned(const collision::MapIndex& index) const;
    // Makes room in the trail for at least one more pose.
    void growTrail();
    // tick in SSE and in AVX code (the same operations, the same results to the bit): tick
    // calls the one for the processor it runs on; advance is their common body.
    void tickSse(float dt);
    void tickAvx(float dt);
    void advance(float dt, bool avx);
    // The index of the map's walls and lines, built when the map was set or last replaced
    // (asked for by every step and reading: the check that it is current stays inline).
    const collision::MapIndex& mapIndex() const {
        if (mapIndex_ && indexedSegments_ == map.segments.data() && indexedSegmentCount_ == map.segments.size() &&
            indexedWidthCm_ == map.widthCm && indexedHeightCm_ == map.heightCm) {
            return *mapIndex_;
        }
        return rebuildMapIndex();
    }
    const collision::MapIndex& rebuildMapIndex() const;
    // cos and sin of the heading.
    void headingCosSin(float& cs, float& sn) const;

    mutable std::shared_ptr<const collision::MapIndex> mapIndex_;
    Scratch scratch_;
    mutable const void* indexedSegments_ = nullptr;
    mutable std::size_t indexedSegmentCount_ = 0;
    mutable float indexedWidthCm_ = 0.0f;
    mutable float indexedHeightCm_ = 0.0f;
    std::vector<Pose2D> stepPath_;  // the collision step's poses, kept between ticks
    float responseDt_ = 0.0f;       // the wheel response factor of the last dt and tau
    float responseTau_ = 0.0f;
    float responseFactor_ = 0.0f;

    bool holdingReports_ = false;
    std::string heldReports_;
};

}  // namespace corvin::sim
