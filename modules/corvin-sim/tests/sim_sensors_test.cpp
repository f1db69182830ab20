#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "corvin/sim/sim_world.hpp"

namespace {

using corvin::map::MapSegment;
using corvin::map::SegmentKind;
using corvin::map::WorldMap;
using corvin::sim::kPi;
using corvin::sim::kTwoPi;
using corvin::sim::RobotConfig;
using corvin::sim::SimMotorMap;
using corvin::sim::SimWorld;

// A table without border holding only the given segment.
WorldMap mapWith(MapSegment segment) {
    WorldMap map;
    map.segments.push_back(segment);
    return map;
}

WorldMap thinWallAtX(float x) {
    return mapWith(MapSegment{SegmentKind::Wall, x, 0.0f, x, 100.0f, 0.0f});
}

TEST(LineSensor, SeesTapeWithinItsHalfWidth) {
    struct Case {
        float tapeX;
        float rotationCenterX;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {55.0f, 0.0f, 0},     // right under the sensor
        {56.0f, 0.0f, 0},     // 1 cm away: the tape's half width
        {57.0f, 0.0f, 1023},  // 2 cm away
        {50.0f, 5.0f, 0},     // the sensor now sits at the pose point itself
        {55.0f, 5.0f, 1023},
    };
    for (const Case& c : cases) {
        SimWorld sim;
        RobotConfig config;
        config.rotationCenterXCm = c.rotationCenterX;
        sim.configure(config, SimMotorMap{});
        sim.setMap(mapWith(MapSegment{SegmentKind::Line, c.tapeX, 0.0f, c.tapeX, 100.0f, 2.0f}));
        sim.setPose({50.0f, 50.0f, 0.0f});
        sim.attachLineSensor(2, 5.0f, 0.0f, "front");
        EXPECT_EQ(sim.readAnalog(2), c.expected) << c.tapeX << " rc " << c.rotationCenterX;
    }
}

TEST(LineSensor, PositionFollowsThePoseAndIgnoresWalls) {
    SimWorld sim;
    sim.setPose({10.0f, 20.0f, kPi / 2.0f});
    const auto p = sim.sensorWorldPosition({"s", 5.0f, 2.0f, 0, 0.0f, 0.0f, 100.0f});
    EXPECT_NEAR(p.x, 8.0f, 1e-5f);
    EXPECT_NEAR(p.y, 25.0f, 1e-5f);

    sim.setMap(mapWith(MapSegment{SegmentKind::Wall, 8.0f, 0.0f, 8.0f, 100.0f, 4.0f}));
    sim.attachLineSensor(0, 5.0f, 2.0f, "left");
    EXPECT_EQ(sim.readAnalog(0), 1023);
}

TEST(DistanceSensor, ResponseCurve) {
    struct Case {
        float distance;
        float range;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {1.0f, 100.0f, 242},  {2.0f, 100.0f, 485},  {3.0f, 100.0f, 727},  {10.0f, 100.0f, 727},
        {15.0f, 100.0f, 519}, {20.0f, 100.0f, 421}, {30.0f, 100.0f, 279}, {40.0f, 100.0f, 208},
        {60.0f, 100.0f, 188}, {0.0f, 100.0f, 0},  // touching the wall
        {60.0f, 50.0f, 275},                      // nothing within range
        {20.0f, 15.0f, 275},
    };
    for (const Case& c : cases) {
        SimWorld sim;
        sim.setMap(thinWallAtX(50.0f + c.distance));
        sim.setPose({50.0f, 50.0f, 0.0f});
        sim.attachDistanceSensor(1, 0.0f, 0.0f, 0.0f, c.range, "front");
        EXPECT_EQ(sim.readAnalog(1), c.expected) << c.distance << " range " << c.range;
    }
}

TEST(DistanceSensor, LooksAlongItsMountingDirection) {
    SimWorld sim;
    sim.setMap(mapWith(MapSegment{SegmentKind::Wall, 0.0f, 70.0f, 100.0f, 70.0f, 0.0f}));
    sim.setPose({50.0f, 50.0f, 0.0f});
    sim.attachDistanceSensor(0, 0.0f, 0.0f, 0.0f, 100.0f, "front");
    sim.attachDistanceSensor(1, 0.0f, 0.0f, kPi / 2.0f, 100.0f, "left");
    sim.attachDistanceSensor(2, 0.0f, 0.0f, -kPi / 2.0f, 100.0f, "right");
    EXPECT_EQ(sim.readAnalog(0), 275);
    EXPECT_EQ(sim.readAnalog(1), 421);
    EXPECT_EQ(sim.readAnalog(2), 275);
    // Turning the robot turns the sensors.
    sim.setPose({50.0f, 50.0f, kPi / 2.0f});
    EXPECT_EQ(sim.readAnalog(0), 421);
}

TEST(DistanceSensor, SeesTheNearFaceOfAThickWallAndTheBorder) {
    SimWorld sim;
    sim.setMap(mapWith(MapSegment{SegmentKind::Wall, 72.0f, 0.0f, 72.0f, 100.0f, 4.0f}));
    sim.setPose({50.0f, 50.0f, 0.0f});
    sim.attachDistanceSensor(3, 0.0f, 0.0f, 0.0f, 100.0f, "front");
    EXPECT_EQ(sim.readAnalog(3), 421);  // face at x = 70

    WorldMap table;
    table.widthCm = 200.0f;
    table.heightCm = 100.0f;
    sim.setMap(table);
    sim.setPose({50.0f, 50.0f, kPi});
    EXPECT_EQ(sim.readAnalog(3), 188);  // left edge 50 cm away
}

TEST(AnalogPorts, AttachReplaceDetach) {
    SimWorld sim;
    EXPECT_FALSE(sim.readAnalog(4).has_value());
    sim.attachLineSensor(4, 0.0f, 0.0f, "line");
    ASSERT_TRUE(sim.readAnalog(4).has_value());
    EXPECT_EQ(sim.sensors.at(4).kind, 0);
    EXPECT_EQ(sim.sensors.at(4).mount.name, "line");
    EXPECT_FLOAT_EQ(sim.sensors.at(4).mount.maxRangeCm, 100.0f);

    sim.attachDistanceSensor(4, 1.0f, 2.0f, 0.5f, 80.0f, "dist");
    EXPECT_EQ(sim.sensors.size(), 1u);
    EXPECT_EQ(sim.sensors.at(4).kind, 1);
    EXPECT_EQ(sim.sensors.at(4).mount.port, 4);
    EXPECT_FLOAT_EQ(sim.sensors.at(4).mount.headingRad, 0.5f);
    EXPECT_EQ(sim.readAnalog(4), 275);

    sim.detachSensor(4);
    sim.detachSensor(4);
    EXPECT_FALSE(sim.readAnalog(4).has_value());

    sim.attachLineSensor(5, 0.0f, 0.0f, "odd");
    sim.sensors.at(5).kind = 7;
    EXPECT_FALSE(sim.readAnalog(5).has_value());
}

TEST(Encoders, TicksFollowTheWheelAngle) {
    struct Case {
        float angle;
        int expected;
    };
    const Case cases[] = {
        {kTwoPi, 1440},
        {-kTwoPi, -1440},
        {0.0f, 0},
        {0.5f * 0.0043633231f, 1},  // halves away from zero
        {-0.5f * 0.0043633231f, -1},
        {1.0e30f, INT_MAX},
        {-1.0e30f, INT_MIN},  // saturate, never overflow
        {std::numeric_limits<float>::infinity(), INT_MAX},
    };
    for (const Case& c : cases) {
        SimWorld sim;
        sim.wheelAngle[1] = c.angle;
        EXPECT_EQ(sim.motorPositionTicks(1), c.expected) << c.angle;
    }
    SimWorld sim;
    sim.wheelAngle[0] = 1.0f;
    EXPECT_EQ(sim.motorPositionTicks(3), 0);  // no wheel on port 3
    SimMotorMap broken;
    broken.ticksToRad = std::numeric_limits<float>::quiet_NaN();
    sim.configure(RobotConfig{}, broken);
    sim.wheelAngle[0] = 1.0f;
    EXPECT_EQ(sim.motorPositionTicks(0), 0);
    EXPECT_EQ(sim.motorBemf(0), 0);
}

TEST(Encoders, OneRevolutionDrivenReads1440) {
    // 2 pi at 2 rad/s: drive with the wheel held at speed for pi seconds.
    SimWorld sim;
    sim.wheelOmega[0] = 2.0f;
    sim.portTargetOmega[0] = 2.0f;
    sim.wheelOmega[1] = -2.0f;
    sim.portTargetOmega[1] = -2.0f;
    for (int i = 0; i < 100; ++i) {
        sim.tick(kPi / 100.0f);
    }
    EXPECT_NEAR(sim.motorPositionTicks(0), 1440, 1);
    EXPECT_NEAR(sim.motorPositionTicks(1), -1440, 1);
}

TEST(BackEmf, ReadsBackTheCommandedTicksPerPeriod) {
    for (const int ticks : {10, -25, 3}) {
        SimWorld sim;
        sim.setMotorVelocityCommand(0, ticks);
        for (int i = 0; i < 200; ++i) {
            sim.tick(0.01f);
        }
        EXPECT_EQ(sim.motorBemf(0), ticks);
        EXPECT_EQ(sim.motorBemf(0), ticks);  // no noise: exactly repeatable
        EXPECT_EQ(sim.motorBemf(1), 0);
        EXPECT_EQ(sim.motorBemf(9), 0);
    }
    SimWorld saturated;
    saturated.wheelOmega[0] = 3.0e38f;
    saturated.wheelOmega[1] = -3.0e38f;
    EXPECT_EQ(saturated.motorBemf(0), INT_MAX);
    EXPECT_EQ(saturated.motorBemf(1), INT_MIN);
}

TEST(BackEmf, SeededNoiseRepeatsForEveryFreshWorld) {
    auto sequence = [] {
        SimWorld sim;
        SimMotorMap motors;
        motors.bemfNoiseStd = 2.0f;
        sim.configure(RobotConfig{}, motors);
        sim.setMotorVelocityCommand(0, 10);
        for (int i = 0; i < 200; ++i) {
            sim.tick(0.01f);
        }
        std::vector<int> values;
        for (int i = 0; i < 50; ++i) {
            values.push_back(sim.motorBemf(0));
        }
        return values;
    };
    const std::vector<int> first = sequence();
    EXPECT_EQ(first, sequence());
    int sum = 0;
    bool varies = false;
    for (const int v : first) {
        sum += v;
        varies = varies || v != 10;
    }
    EXPECT_TRUE(varies);
    EXPECT_NEAR(sum / 50.0, 10.0, 1.5);
}

}  // namespace
