#pragma once
// Pose and heading source read by the motion controllers every control cycle.
//
// The order of the virtual operations is part of the binary interface shared with
// odometry implementations built elsewhere: new operations go at the end.
// Poses are metres and radians relative to the odometry's origin.

#include <cstdint>

namespace corvin::odometry {

struct Pose {
    float x = 0.0f;        // m
    float y = 0.0f;        // m
    float z = 0.0f;        // m
    float heading = 0.0f;  // rad
};

struct DistanceFromOrigin {
    double forward = 0.0;       // m
    double lateral = 0.0;       // m
    double straightLine = 0.0;  // m
};

class __attribute__((visibility("default"))) IOdometry {
public:
    virtual ~IOdometry() = default;

    // Integrates one control cycle of dt seconds.
    virtual void update(double dt) = 0;
    virtual Pose getPose() const = 0;
    virtual DistanceFromOrigin getDistanceFromOrigin() const = 0;
    // Heading relative to the origin, rad.
    virtual double getHeading() const = 0;
    // targetHeading minus the current heading, wrapped to [-pi, pi).
    virtual double getHeadingError(double targetHeading) = 0;
    // Heading in the world frame, not moved by reset().
    virtual double getAbsoluteHeading() = 0;
    // Distance travelled, m.
    virtual double getPathLength() = 0;
    // Makes the current pose the origin.
    virtual void reset() = 0;

    // Which sensor source the pose currently comes from (implementation-defined
    // code; 0 when there is only one).
    virtual int getActiveSource() const { return 0; }
    virtual Pose getInternalPose() const { return getPose(); }
    virtual double getInternalHeading() const { return getHeading(); }
    virtual DistanceFromOrigin getInternalDistanceFromOrigin() const { return getDistanceFromOrigin(); }

    // update(dt), then getPose() and getHeading(), the three readings a motion takes
    // every cycle. An implementation may serve all three from one reading of its
    // source, as long as each result is the one the three calls would give with
    // nothing moving in between.
    virtual void updateAndRead(double dt, Pose& pose, double& heading) {
        update(dt);
        pose = getPose();
        heading = getHeading();
    }
};

}  // namespace corvin::odometry
