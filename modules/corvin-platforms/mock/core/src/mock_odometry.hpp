#pragma once
// Odometry over the mock board's simulation: the simulated pose relative to the
// board's origin, in metres and radians. Without a simulation it reports zeros
// and accumulates nothing. Used from one thread (the control loop).

#include <memory>

#include "corvin/odometry/odometry.hpp"
#include "corvin/sim/sim_world.hpp"

namespace corvin::kinematics {
class IKinematics;
}

namespace platform::mock::core {

class __attribute__((visibility("hidden"))) MockOdometry final : public corvin::odometry::IOdometry {
public:
    // The kinematics is only kept alive; the mock never calls it.
    explicit MockOdometry(std::shared_ptr<corvin::kinematics::IKinematics> kinematics);
    ~MockOdometry() override;

    void update(double dt) override;
    corvin::odometry::Pose getPose() const override;
    corvin::odometry::DistanceFromOrigin getDistanceFromOrigin() const override;
    double getHeading() const override;
    double getHeadingError(double targetHeading) override;
    double getAbsoluteHeading() override;
    double getPathLength() override;
    void reset() override;
    // One pass through the board for all three (the simulation's pose, read once).
    void updateAndRead(double dt, corvin::odometry::Pose& pose, double& heading) override;

private:
    // update's part: the path travelled since the last reading.
    void accumulate(const corvin::sim::Pose2D& rel);

    std::shared_ptr<corvin::kinematics::IKinematics> kinematics;
    double pathLength = 0.0;
    float lastX = 0.0f;
    float lastY = 0.0f;
    bool hasLast = false;
};

}  // namespace platform::mock::core
