/*
 * Checks the odometry made by the platform against poses placed in, or driven by, the board's
 * simulation. The usual path is to attach a simulation, call update() once to record a starting
 * position, move the robot, update again and read. The simulation works in centimetres on the
 * table, while the odometry reports metres in the frame of the starting pose. Speed mode is a
 * process-wide switch, so the tests that turn it on also turn it off again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "board_fixture.hpp"
#include "corvin/foundation/speed_mode.hpp"
#include "corvin/hal/platform.hpp"
#include "corvin/odometry/odometry.hpp"

namespace {

using namespace board_test;
using corvin::foundation::BemfUnavailableError;
using corvin::foundation::SpeedModeContext;
using corvin::hal::platform::Platform;
using corvin::odometry::IOdometry;
using corvin::sim::Pose2D;

constexpr double kPi = 3.141592653589793;
// Poses of the simulation hold floats. This value lies about 9e-8 above the double kPi, which is
// one reason why headings are compared with a tolerance.
constexpr float kPiF = 3.1415927f;

class OdometryTest : public BoardTest {
protected:
    // Built with the fixture object, before SetUp() resets the board and before a test attaches a
    // simulation. The odometry therefore has to pick up a simulation that appears later.
    std::shared_ptr<IOdometry> odometry = Platform::createOdometry(nullptr);
};

TEST_F(OdometryTest, WithoutASimulationEverythingReadsZero) {
    for (int i = 0; i < 5; ++i) {
        odometry->update(0.01);
    }
    const auto pose = odometry->getPose();
    EXPECT_EQ(pose.x, 0.0f);
    EXPECT_EQ(pose.y, 0.0f);
    EXPECT_EQ(pose.z, 0.0f);
    EXPECT_EQ(pose.heading, 0.0f);
    const auto d = odometry->getDistanceFromOrigin();
    EXPECT_EQ(d.forward, 0.0);
    EXPECT_EQ(d.lateral, 0.0);
    EXPECT_EQ(d.straightLine, 0.0);
    EXPECT_EQ(odometry->getHeading(), 0.0);
    EXPECT_EQ(odometry->getAbsoluteHeading(), 0.0);
    EXPECT_EQ(odometry->getPathLength(), 0.0);
    // The heading is 0 here, so the error is the target 4.0 wrapped by one turn: 4.0 - 6.283 =
    // -2.283.
    EXPECT_DOUBLE_EQ(odometry->getHeadingError(4.0), 4.0 - 2 * kPi);
    odometry->reset();
    EXPECT_EQ(odometry->getPathLength(), 0.0);
}

TEST_F(OdometryTest, ReportsTheTwentyCentimetreDriveInTheStartFrame) {
    // Start at (100, 50) facing up the table; the robot ends 20 cm further up.
    attachPlainSim(board, Pose2D{100.0f, 50.0f, kPiF / 2});
    // Records (100, 50) as the point from which the path is measured; the next update then counts
    // a single 20 cm move.
    odometry->update(0.01);
    board.sim()->setPose(Pose2D{100.0f, 70.0f, kPiF / 2});
    odometry->update(0.01);

    // The move of +20 cm along the table's y axis is straight ahead for a robot facing pi/2, so it
    // shows up as x = 0.2 m and leaves y at 0.
    const auto pose = odometry->getPose();
    EXPECT_NEAR(pose.x, 0.2f, 1e-6f);
    EXPECT_NEAR(pose.y, 0.0f, 1e-6f);
    EXPECT_EQ(pose.z, 0.0f);
    EXPECT_NEAR(pose.heading, 0.0f, 1e-6f);
    EXPECT_NEAR(odometry->getHeading(), 0.0, 1e-6);
    EXPECT_NEAR(odometry->getAbsoluteHeading(), kPi / 2, 1e-6);
    const auto d = odometry->getDistanceFromOrigin();
    EXPECT_NEAR(d.forward, 0.2, 1e-6);
    EXPECT_NEAR(d.lateral, 0.0, 1e-6);
    EXPECT_NEAR(d.straightLine, 0.2, 1e-6);
    EXPECT_NEAR(odometry->getPathLength(), 0.2, 1e-6);

    // Base defaults of the interface.
    EXPECT_EQ(odometry->getActiveSource(), 0);
    EXPECT_NEAR(odometry->getInternalPose().x, 0.2f, 1e-6f);
    EXPECT_NEAR(odometry->getInternalHeading(), 0.0, 1e-6);
    EXPECT_NEAR(odometry->getInternalDistanceFromOrigin().straightLine, 0.2, 1e-6);
}

TEST_F(OdometryTest, ADrivenStraightLineIsForwardInTheStartFrame) {
    attachPlainSim(board, Pose2D{100.0f, 50.0f, kPiF / 2});
    board.setMotor(0, MotorDir::Forward, 200);
    board.setMotor(1, MotorDir::Forward, 200);
    odometry->update(0.02);
    for (int i = 0; i < 50; ++i) {
        board.tickSim(0.02f);
        odometry->update(0.02);
    }
    const auto table = board.simPose();
    const auto pose = odometry->getPose();
    // Without real movement the comparisons below would also hold with zeros on both sides, so the
    // test insists on more than 10 cm first.
    ASSERT_GT(table.y - 50.0f, 10.0f);
    EXPECT_NEAR(pose.x, (table.y - 50.0f) * 0.01f, 1e-5f);
    EXPECT_NEAR(pose.y, 0.0f, 1e-5f);
    // The path length adds up the distance between updates. On a straight line, that sum equals
    // the distance from the start.
    EXPECT_NEAR(odometry->getPathLength(), pose.x, 1e-5);
    EXPECT_NEAR(odometry->getAbsoluteHeading(), kPi / 2, 1e-5);
}

TEST_F(OdometryTest, ResetMovesTheOriginButKeepsThePathLength) {
    attachPlainSim(board, Pose2D{20.0f, 20.0f, 0.0f});
    odometry->update(0.01);
    // 30 cm along x. The turn to 0.3 rad adds nothing to the path length, which counts positions
    // only.
    board.sim()->setPose(Pose2D{50.0f, 20.0f, 0.3f});
    odometry->update(0.01);
    EXPECT_NEAR(odometry->getPathLength(), 0.3, 1e-6);

    odometry->reset();
    const auto pose = odometry->getPose();
    EXPECT_EQ(pose.x, 0.0f);
    EXPECT_EQ(pose.y, 0.0f);
    EXPECT_EQ(odometry->getHeading(), 0.0);
    EXPECT_NEAR(odometry->getAbsoluteHeading(), 0.3, 1e-6);  // world frame, not moved
    odometry->update(0.01);                                  // only records the new position
    EXPECT_NEAR(odometry->getPathLength(), 0.3, 1e-6);

    // Another 10 cm, this time along y: the total goes from 0.3 to 0.4 m, although the origin was
    // moved in between.
    board.sim()->setPose(Pose2D{50.0f, 30.0f, 0.3f});
    odometry->update(0.01);
    EXPECT_NEAR(odometry->getPathLength(), 0.4, 1e-6);
}

TEST_F(OdometryTest, HeadingErrorIsWrappedIntoHalfOpenRange) {
    struct Case {
        float heading;  // relative heading of the robot
        double target;
        double error;
    };
    // The error is target minus heading, wrapped into [-pi, pi). For heading 1 and target -3 the
    // difference is -4, and one turn more gives 2.283.
    const Case cases[] = {
        {-kPiF / 2, kPi, -kPi / 2},                     // wrap of 3pi/2
        {0.0f, 4.0, 4.0 - 2 * kPi}, {0.0f, kPi, -kPi},  // pi itself maps to -pi
        {0.0f, -kPi, -kPi},         {0.5f, 0.5, 0.0},  {1.0f, -3.0, -4.0 + 2 * kPi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "heading " << c.heading << " target " << c.target);
        attachPlainSim(board);
        // The plain simulation starts at heading 0, so the heading set here is also the relative
        // one.
        board.sim()->setPose(Pose2D{0.0f, 0.0f, c.heading});
        EXPECT_NEAR(odometry->getHeadingError(c.target), c.error, 1e-6);
    }
}

// The wrap is fmod(a + pi, 2 pi), plus 2 pi when negative, minus pi, bit for bit:
// also at the ends of the turn, where a + pi rounds onto 0 or 2 pi, and far outside
// it. Without a simulation the heading is 0, so the error is the wrapped target.
TEST_F(OdometryTest, HeadingErrorIsTheFmodWrapBitForBit) {
    // For a = 4 the sum 7.142 leaves 0.858 after fmod, and minus pi gives -2.283. For a = -4 the
    // remainder is -0.858; a turn is added to make 5.425, and the result is 2.283.
    auto reference = [](double a) {
        double r = std::fmod(a + kPi, 2.0 * kPi);
        if (r < 0.0) {
            r += 2.0 * kPi;
        }
        return r - kPi;
    };
    // Tiny values vanish when pi is added, so 1e-300, 7e-17 and -0.0 all give exactly +0.0. A
    // shortcut that returned small angles unchanged would fail here.
    std::vector<double> angles = {0.0,  -0.0,  1e-300, -1e-300, 1.0,   -1.0,   3.0,   -3.0,
                                  10.0, -10.0, 1e6,    -1e6,    1e300, -1e300, 7e-17, -7e-17};
    // Around each edge, the edge itself and its three nearest doubles on either side are tried,
    // because a single rounding step there decides between -pi and a value just below pi.
    for (const double edge : {kPi, -kPi, 2.0 * kPi, -2.0 * kPi, 3.0 * kPi, -3.0 * kPi}) {
        double below = edge;
        double above = edge;
        for (int step = 0; step < 4; ++step) {
            angles.push_back(below);
            angles.push_back(above);
            below = std::nextafter(below, -INFINITY);
            above = std::nextafter(above, INFINITY);
        }
    }
    for (double a = -25.0; a <= 25.0; a += 0.0137) {
        angles.push_back(a);
    }
    for (const double a : angles) {
        const double expected = reference(a);
        const double got = odometry->getHeadingError(a);
        // Compared separately, since 0.0 == -0.0 would let a wrong sign of zero pass.
        EXPECT_EQ(std::signbit(got), std::signbit(expected)) << a;
        EXPECT_EQ(got, expected) << std::hexfloat << a;
    }
    // fmod of an infinite value is not a number, and such a result never equals itself, so these
    // inputs need isnan().
    for (const double odd : {INFINITY, -INFINITY, NAN}) {
        EXPECT_TRUE(std::isnan(odometry->getHeadingError(odd))) << odd;
    }
}

TEST_F(OdometryTest, SpeedModeGuardsOnlyThePoseAndPathReadings) {
    // Turns the mode off again on leaving the scope, also by an exception; otherwise later tests
    // in the process would find their pose readings refused.
    struct SpeedModeOn {
        SpeedModeOn() { SpeedModeContext::instance().setSpeedModeEnabled(true); }
        ~SpeedModeOn() { SpeedModeContext::instance().setSpeedModeEnabled(false); }
    };
    attachPlainSim(board);
    struct Case {
        const char* what;
        std::function<void()> call;
        bool guarded;
    };
    const std::vector<Case> cases = {
        {"getPose", [&] { odometry->getPose(); }, true},
        {"getDistanceFromOrigin", [&] { odometry->getDistanceFromOrigin(); }, true},
        {"getPathLength", [&] { odometry->getPathLength(); }, true},
        {"updateAndRead",
         [&] {
             corvin::odometry::Pose pose;
             double heading = 0.0;
             odometry->updateAndRead(0.01, pose, heading);
         },
         true},
        {"update", [&] { odometry->update(0.01); }, false},
        {"getHeading", [&] { odometry->getHeading(); }, false},
        {"getHeadingError", [&] { odometry->getHeadingError(0.1); }, false},
        {"getAbsoluteHeading", [&] { odometry->getAbsoluteHeading(); }, false},
        {"reset", [&] { odometry->reset(); }, false},
    };
    const SpeedModeOn speedMode;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.guarded) {
            EXPECT_THROW(c.call(), BemfUnavailableError);
        } else {
            EXPECT_NO_THROW(c.call());
        }
    }
}

TEST_F(OdometryTest, UpdateAndReadIsUpdateThenPoseThenHeadingFromOneReading) {
    // Two odometries over one simulation: one read call by call, one at once. At
    // every pose (turns past pi, a drive, a reset origin) both must agree bit for bit,
    // path length included; without a simulation both read zeros.
    std::shared_ptr<IOdometry> apart = Platform::createOdometry(nullptr);
    const auto expectSame = [&](double dt, const char* what) {
        // The separate calls run in the same order as the combined one claims to. Auto-tick is
        // off, so both odometries see an unmoved simulation.
        apart->update(dt);
        const auto pose = apart->getPose();
        const double heading = apart->getHeading();
        // The outputs start with nonzero values, so a field that the call failed to write would
        // show up even where zeros are expected.
        corvin::odometry::Pose together{1.0f, 2.0f, 3.0f, 4.0f};
        double togetherHeading = 5.0;
        odometry->updateAndRead(dt, together, togetherHeading);
        EXPECT_EQ(together.x, pose.x) << what;
        EXPECT_EQ(together.y, pose.y) << what;
        EXPECT_EQ(together.z, pose.z) << what;
        EXPECT_EQ(together.heading, pose.heading) << what;
        EXPECT_EQ(togetherHeading, heading) << what;
        EXPECT_EQ(odometry->getPathLength(), apart->getPathLength()) << what;
    };
    expectSame(0.01, "no simulation");
    attachPlainSim(board, Pose2D{100.0f, 50.0f, 3.0f});
    // The first pose equals the start, so nothing moves. The second turns from 3.0 to -3.1 across
    // pi, and the two poses at (90, 60) differ only in the sign of pi.
    const Pose2D poses[] = {{100.0f, 50.0f, 3.0f}, {103.5f, 51.25f, -3.1f}, {110.0f, 40.0f, 0.5f},
                            {90.0f, 60.0f, kPiF},  {90.0f, 60.0f, -kPiF},   {120.0f, 75.5f, 1.25f}};
    for (const Pose2D& p : poses) {
        board.sim()->setPose(p);
        expectSame(0.01, "pose");
    }
    odometry->reset();
    apart->reset();
    board.sim()->setPose(Pose2D{95.0f, 45.0f, -2.0f});
    expectSame(0.02, "after reset");
}

TEST_F(OdometryTest, UpdateAndReadInSpeedModeCountsThePathThenRefusesThePose) {
    attachPlainSim(board, Pose2D{100.0f, 50.0f, 0.0f});
    odometry->update(0.01);
    // A move of 4 cm and 3 cm is 5 cm long, the 0.05 m expected at the end.
    board.sim()->setPose(Pose2D{104.0f, 53.0f, 0.0f});
    SpeedModeContext::instance().setSpeedModeEnabled(true);
    corvin::odometry::Pose pose;
    double heading = 0.0;
    EXPECT_THROW(odometry->updateAndRead(0.01, pose, heading), BemfUnavailableError);
    // Has to come before the path length is read, as that reading is refused in speed mode too.
    SpeedModeContext::instance().setSpeedModeEnabled(false);
    EXPECT_NEAR(odometry->getPathLength(), 0.05, 1e-6);  // as update() alone would have counted
}

TEST_F(OdometryTest, KeepsItsKinematicsAliveUntilDestroyed) {
    // Its use count tells who holds the pointer. The pointer built from it below shares ownership
    // of this int but points to null, so no kinematics class is needed.
    auto owner = std::make_shared<int>(0);
    // Any object can stand in: the mock only holds the pointer.
    std::shared_ptr<corvin::kinematics::IKinematics> kinematics(owner, nullptr);
    auto odo = Platform::createOdometry(std::move(kinematics));
    // One use is this variable, the other the odometry's; the local pointer was moved from and
    // holds none.
    EXPECT_EQ(owner.use_count(), 2);
    // This is the shared pointer's reset, which destroys the odometry, and not the odometry's own
    // reset().
    odo.reset();
    EXPECT_EQ(owner.use_count(), 1);
}

}  // namespace
