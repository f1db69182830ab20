#pragma once
// An odometry double for motion tests: reports the pose a test sets (metres,
// radians) and records the update steps it is given.

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "corvin/odometry/odometry.hpp"

namespace corvin::testing {

class FakeOdometry : public odometry::IOdometry {
public:
    // Answers.
    odometry::Pose pose{};
    double absoluteHeading = 0.0;
    double pathLength = 0.0;
    // Called from update() after recording the step (e.g. to move the pose).
    std::function<void(double)> onUpdate;

    // Records.
    std::vector<double> updates;
    mutable int poseReads = 0;

    void update(double dt) override {
        updates.push_back(dt);
        if (onUpdate)
            onUpdate(dt);
    }
    odometry::Pose getPose() const override {
        ++poseReads;
        return pose;
    }
    odometry::DistanceFromOrigin getDistanceFromOrigin() const override {
        return {pose.x, pose.y, std::hypot(double{pose.x}, double{pose.y})};
    }
    double getHeading() const override { return pose.heading; }
    double getHeadingError(double targetHeading) override {
        return std::remainder(targetHeading - getHeading(), 2.0 * std::numbers::pi);
    }
    double getAbsoluteHeading() override { return absoluteHeading; }
    double getPathLength() override { return pathLength; }
    void reset() override { pose = {}; }
};

}  // namespace corvin::testing
