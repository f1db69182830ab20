/*
 * Turns the simulated robot's pose, in centimetres, into odometry in metres and radians. Position
 * and heading calls each fetch a fresh pose from the board, which may step the simulation first,
 * so two separate calls can describe different moments. Only the travelled path is state kept
 * here, and it grows only through update and updateAndRead. Position and path readings first pass
 * the back-EMF check of the speed mode; headings alone do not.
 */
#include "mock_odometry.hpp"

#include <cmath>
#include <utility>

#include "corvin/foundation/speed_mode.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace platform::mock::core {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
constexpr float kCmToM = 0.01f;

// The odometry's headings: into [-pi, pi), pi itself reading -pi.
double wrapToHalfOpenPi(double a) {
    const double shifted = a + kPi;
    // The board's relative headings lie within a turn: there fmod returns its
    // argument unchanged, so the library call is skipped.
    if (shifted >= 0.0 && shifted < kTwoPi) {
        return shifted - kPi;
    }
    double r = std::fmod(shifted, kTwoPi);
    // fmod keeps the sign of its first argument, so a negative remainder needs one more turn: a =
    // -4 gives -0.858, then 5.425, and returns 2.283.
    if (r < 0.0) {
        r += kTwoPi;
    }
    return r - kPi;
}

corvin::odometry::Pose poseOf(const corvin::sim::Pose2D& rel) {
    return corvin::odometry::Pose{rel.x * kCmToM, rel.y * kCmToM, 0.0f, rel.theta};
}

double headingOf(const corvin::sim::Pose2D& rel) {
    return wrapToHalfOpenPi(static_cast<double>(rel.theta));
}

void requireBemf(const char* what) {
    corvin::foundation::SpeedModeContext::instance().assertBemfAvailable(what);
}

}  // namespace

MockOdometry::MockOdometry(std::shared_ptr<corvin::kinematics::IKinematics> kin) : kinematics(std::move(kin)) {}

MockOdometry::~MockOdometry() = default;

void MockOdometry::update(double /*dt*/) {
    corvin::sim::Pose2D rel;
    if (MockPlatform::instance().tickedSimRelativePose(rel)) {
        accumulate(rel);
    }
}

// Sums straight chords between successive readings, so a curve driven between two updates counts
// as its chord. The first reading only sets the reference point.
void MockOdometry::accumulate(const corvin::sim::Pose2D& rel) {
    const float px = rel.x * kCmToM;
    const float py = rel.y * kCmToM;
    if (hasLast) {
        const float ddx = px - lastX;
        const float ddy = py - lastY;
        pathLength += static_cast<double>(std::sqrt(ddx * ddx + ddy * ddy));
    }
    lastX = px;
    lastY = py;
    hasLast = true;
}

corvin::odometry::Pose MockOdometry::getPose() const {
    requireBemf("IOdometry::getPose");
    corvin::sim::Pose2D rel;
    if (!MockPlatform::instance().tickedSimRelativePose(rel)) {
        return corvin::odometry::Pose{};
    }
    return poseOf(rel);
}

corvin::odometry::DistanceFromOrigin MockOdometry::getDistanceFromOrigin() const {
    requireBemf("IOdometry::getDistanceFromOrigin");
    const auto pose = getPose();
    return corvin::odometry::DistanceFromOrigin{static_cast<double>(pose.x), static_cast<double>(pose.y),
                                                static_cast<double>(std::sqrt(pose.x * pose.x + pose.y * pose.y))};
}

double MockOdometry::getHeading() const {
    corvin::sim::Pose2D rel;
    if (!MockPlatform::instance().tickedSimRelativePose(rel)) {
        return 0.0;
    }
    return headingOf(rel);
}

void MockOdometry::updateAndRead(double /*dt*/, corvin::odometry::Pose& pose, double& heading) {
    corvin::sim::Pose2D rel;
    const bool simulated = MockPlatform::instance().tickedSimRelativePose(rel);
    // The path is extended before the back-EMF check, the order that update followed by getPose
    // gives.
    if (simulated) {
        accumulate(rel);
    }
    requireBemf("IOdometry::getPose");
    pose = simulated ? poseOf(rel) : corvin::odometry::Pose{};
    heading = simulated ? headingOf(rel) : 0.0;
}

// Wrapping the difference picks the shorter way round: target 3.0 with heading -3.0 gives -0.283,
// not 6.0.
double MockOdometry::getHeadingError(double targetHeading) {
    return wrapToHalfOpenPi(targetHeading - getHeading());
}

// Uses the pose in the map rather than the one relative to the origin, so reset does not change
// it.
double MockOdometry::getAbsoluteHeading() {
    corvin::sim::Pose2D pose;
    if (!MockPlatform::instance().tickedSimPose(pose)) {
        return 0.0;
    }
    return wrapToHalfOpenPi(static_cast<double>(pose.theta));
}

double MockOdometry::getPathLength() {
    requireBemf("IOdometry::getPathLength");
    return pathLength;
}

void MockOdometry::reset() {
    // The origin is about to move to the robot's current pose. With the old point kept, a robot
    // reset at x = 1 m would have the jump back to 0 counted as 1 m travelled.
    hasLast = false;
    lastX = 0.0f;
    lastY = 0.0f;
    MockPlatform::instance().resetSimOrigin();
}

}  // namespace platform::mock::core
