#pragma once
// Chassis kinematics: maps body velocities to the drive motors and estimates the
// body velocity back from the wheels.
//
// A Drive calls the operations below; the declaration order is part of the binary
// interface shared by every module that steps a Drive, so new operations go at the
// end. getMaxWheelVelocity and getTrackWidth are not used by the drive.

#include <cstddef>
#include <limits>
#include <vector>

#include "corvin/foundation/cycle_block.hpp"
#include "corvin/foundation/types.hpp"

namespace corvin::hal::motor {
class Motor;
}

namespace corvin::kinematics {

// What applyCommand produced. `entries` holds one value per driven wheel, in the
// kinematics' wheel order (its meaning is the kinematics' own, typically the wheel
// speed it commanded in rad/s); callers only pass it on. Its memory comes from the
// foundation's cycle block, so that a control cycle, which makes one result and
// drops it, does not allocate. `saturated` is set when the kinematics had to limit
// the command.
struct CommandResult {
    using Entries = std::vector<double, foundation::CycleBlockAllocator<double>>;
    Entries entries;
    bool saturated = false;
};

class IKinematics {
public:
    virtual ~IKinematics() = default;

    // Number of driven wheels.
    virtual std::size_t wheelCount() const = 0;

    // Commands the motors for one cycle of `dt` seconds with the body velocity
    // `command` (vx, vy in m/s, wz in rad/s).
    virtual CommandResult applyCommand(const foundation::ChassisVelocity& command, double dt) = 0;

    // Body velocity estimated from the wheels (m/s, m/s, rad/s).
    virtual foundation::ChassisVelocity estimateState() = 0;

    // Stops the drive motors at once.
    virtual void hardStop() = 0;

    // Whether the drivetrain can move sideways.
    virtual bool supportsLateralMotion() const = 0;

    // Highest wheel speed the kinematics commands, rad/s (unlimited by default).
    virtual double getMaxWheelVelocity() const;

    // Wheel radius in metres.
    virtual double getWheelRadius() const = 0;

    // The drive motors; they stay owned by the kinematics.
    virtual std::vector<hal::motor::Motor*> getMotors() = 0;

    // Distance between the left and right wheel contact points in metres (0 when
    // the kinematics does not know it).
    virtual double getTrackWidth() const;

    // Drives the motors open-loop at `powerPercent` (-100..100) along the body
    // direction `direction`.
    virtual void applyPowerCommand(const foundation::ChassisVelocity& direction, int powerPercent) = 0;
};

inline double IKinematics::getMaxWheelVelocity() const {
    return std::numeric_limits<double>::infinity();
}

inline double IKinematics::getTrackWidth() const {
    return 0.0;
}

}  // namespace corvin::kinematics
