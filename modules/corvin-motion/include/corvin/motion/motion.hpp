#pragma once
// The frame every motion controller shares.
//
// A motion is built from a MotionContext (drive, odometry and the shared tuning
// record, none of them owned: they must outlive the motion) and its own config.
// Lifecycle: constructed -> started (start(), a warm start or the first update)
// -> finished (complete()). A motion copies the PidConfig it uses, velocity_ff and
// the AxisConstraints of its axis when it is constructed; tolerances and saturation
// parameters are read through the pointer on every update, so changing those fields
// of the shared record between updates reaches running motions.

#include <memory>

#include "corvin/foundation/pid_controller.hpp"
#include "corvin/foundation/types.hpp"

namespace corvin::drive {
class Drive;
}
namespace corvin::odometry {
class IOdometry;
}

namespace corvin::motion {

using corvin::foundation::PidConfig;
using corvin::foundation::PidController;

// Limits of one motion axis. All 0 by default: a script must set the axes it uses.
// deceleration 0 means that acceleration applies to braking too.
struct AxisConstraints {
    double max_velocity = 0.0;  // m/s (linear, lateral) or rad/s (angular)
    double acceleration = 0.0;  // m/s^2 or rad/s^2
    double deceleration = 0.0;
};

// Tuning shared by all motions of a script.
struct UnifiedMotionPidConfig {
    PidConfig distance{2.0, 0.0, 0.5, 10.0, 0.01, 0.3, -10.0, 10.0};
    PidConfig heading{2.0, 0.0, 0.3, 10.0, 0.01, 0.3, -10.0, 10.0};
    double velocity_ff = 1.0;
    double saturation_derating_factor = 0.9;
    double saturation_min_scale = 0.2;
    double saturation_recovery_rate = 0.03;
    double heading_saturation_derating_factor = 0.85;
    double heading_min_scale = 0.25;
    double heading_recovery_rate = 0.05;
    int saturation_hold_cycles = 5;
    double saturation_recovery_threshold = 0.95;
    double distance_tolerance_m = 0.01;
    double angle_tolerance_rad = 0.035;
    double heading_saturation_error_rad = 0.01;
    double heading_recovery_error_rad = 0.005;
    AxisConstraints linear;
    AxisConstraints lateral;
    AxisConstraints angular;
};

// Which PidConfig of the record a controller is built from.
enum class PidType { Distance = 0, Heading = 1 };

// Heading builds from the record's `heading`; Distance and any other value from
// `distance`. The controller is independent of the record afterwards.
std::unique_ptr<PidController> createPidController(const UnifiedMotionPidConfig& config, PidType type);

// Displacement from a start pose, in that pose's body frame (m): forward along its
// heading, lateral to its left.
struct BodyFrameOffset {
    double forward = 0.0;
    double lateral = 0.0;
};

struct MotionContext {
    corvin::drive::Drive* drive = nullptr;
    corvin::odometry::IOdometry* odometry = nullptr;
    const UnifiedMotionPidConfig* pid_config = nullptr;
};

class Motion {
public:
    virtual ~Motion() = default;
    // Begins the motion from rest; does nothing while the motion is started.
    virtual void start() = 0;
    // One control cycle of dt seconds; starts the motion first when needed.
    virtual void update(double dt) = 0;
    virtual bool isFinished() const = 0;

protected:
    // Keeps the context; throws std::invalid_argument ("<motion>: drive, odometry
    // and pid_config must not be null") when one of them is null.
    Motion(MotionContext context, const char* motion);

    MotionContext context_;
    bool started_ = false;
};

}  // namespace corvin::motion
