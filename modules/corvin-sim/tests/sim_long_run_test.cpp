// Long drives on the bundled practice table: the robot must stay on the table, out of
// the walls and finite, whatever it is commanded to do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "corvin/sim/collision.hpp"
#include "corvin/sim/sim_world.hpp"

namespace {

using corvin::map::SegmentKind;
using corvin::map::WorldMap;
using corvin::sim::kPi;
using corvin::sim::Pose2D;
using corvin::sim::RobotConfig;
using corvin::sim::SimMotorMap;
using corvin::sim::SimWorld;
namespace collision = corvin::sim::collision;

WorldMap practiceTable() {
    WorldMap map;
    map.loadFtmap(std::string(CORVIN_SOURCE_DIR) + "/maps/practice_table.ftmap");
    return map;
}

bool insideThickWall(const WorldMap& map, float x, float y) {
    for (const auto& s : map.segments) {
        if (s.kind != SegmentKind::Wall) {
            continue;
        }
        const float ex = s.x2 - s.x1;
        const float ey = s.y2 - s.y1;
        const float len = std::hypot(ex, ey);
        const float t = ((x - s.x1) * ex + (y - s.y1) * ey) / len;
        const float d = (ex * (y - s.y1) - ey * (x - s.x1)) / len;
        if (t >= 0.0f && t <= len && std::fabs(d) <= s.widthCm * 0.5f) {
            return true;
        }
    }
    return false;
}

struct Drive {
    const char* what;
    std::uint8_t driveKind;
    float lengthCm;
    float widthCm;
    float rotationCenterXCm;
    unsigned seed;
    // How far the outline may reach into a wall: turning in place is never blocked, so a
    // square 18 cm robot may swing its corners 9 * (sqrt 2 - 1) cm into a wall.
    float maxDepthCm;
};

void driveAround(const Drive& d) {
    const WorldMap table = practiceTable();
    SimWorld sim;
    RobotConfig config;
    config.lengthCm = d.lengthCm;
    config.widthCm = d.widthCm;
    config.rotationCenterXCm = d.rotationCenterXCm;
    SimMotorMap motors;
    motors.driveKind = d.driveKind;
    motors.coulombFriction = 5.0f;
    motors.bemfNoiseStd = 1.0f;
    sim.configure(config, motors);
    sim.setMap(table);
    sim.setPose({80.0f, 30.0f, 0.0f});
    sim.attachDistanceSensor(0, 9.0f, 0.0f, 0.0f, 80.0f, "front");
    sim.attachDistanceSensor(1, -9.0f, 0.0f, kPi, 80.0f, "back");
    sim.attachDistanceSensor(2, 0.0f, 9.0f, kPi / 2.0f, 80.0f, "left");
    sim.attachDistanceSensor(3, 0.0f, -9.0f, -kPi / 2.0f, 80.0f, "right");
    sim.attachLineSensor(4, 8.0f, 2.0f, "line left");
    sim.attachLineSensor(5, 8.0f, -2.0f, "line right");
    const auto walls = collision::buildCollisionWalls(table);

    std::mt19937 gen(d.seed);
    std::uniform_int_distribution<int> power(-100, 100);
    float deepest = 0.0f;
    for (int i = 0; i < 30000; ++i) {  // 10 simulated minutes
        if (i % 50 == 0) {
            for (std::uint8_t port = 0; port < 4; ++port) {
                sim.setMotorCommand(port, power(gen));
            }
        }
        sim.tick(0.02f);
        for (std::uint8_t port = 0; port < 6; ++port) {
            const auto reading = sim.readAnalog(port);
            ASSERT_TRUE(reading.has_value());
            ASSERT_LE(*reading, 1023);
        }
        (void)sim.motorBemf(0);
        (void)sim.motorPositionTicks(1);

        const Pose2D& p = sim.pose;
        ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.theta)) << d.what << " tick " << i;
        ASSERT_LE(std::fabs(p.theta), kPi) << d.what << " tick " << i;
        ASSERT_TRUE(p.x > 0.0f && p.x < table.widthCm && p.y > 0.0f && p.y < table.heightCm)
            << d.what << " left the table at tick " << i << ": " << p.x << ", " << p.y;
        ASSERT_FALSE(insideThickWall(table, p.x, p.y))
            << d.what << " inside a wall at tick " << i << ": " << p.x << ", " << p.y;
        const auto overlap = collision::findCollision(p, {0.0f, 0.0f}, sim.config, walls);
        if (overlap.hit) {
            deepest = std::max(deepest, overlap.depth);
        }
    }
    EXPECT_LE(deepest, d.maxDepthCm) << d.what;
    EXPECT_EQ(sim.trail.size(), 30001u);
}

TEST(LongRun, RobotStaysOnTheTableAndOutOfTheWalls) {
    const float squareSwing = 9.0f * (std::sqrt(2.0f) - 1.0f);
    const Drive drives[] = {
        {"differential", 0, 18.0f, 18.0f, 0.0f, 7u, squareSwing},
        {"differential, other commands", 0, 18.0f, 18.0f, 0.0f, 92u, squareSwing},
        {"four-wheel", 1, 18.0f, 18.0f, 0.0f, 11u, squareSwing},
        // A long robot turning about its rear swings far into walls, but its reference
        // point still never leaves the table or enters a wall.
        {"long robot turning about its rear", 0, 25.0f, 12.0f, -6.0f, 5u, 25.0f},
    };
    for (const Drive& d : drives) {
        driveAround(d);
    }
}

// The unit direction from the nearest wall piece towards (x, y).
corvin::sim::Vec2 awayFromNearestWall(const std::vector<corvin::map::MapSegment>& walls, float x, float y) {
    float best = std::numeric_limits<float>::infinity();
    corvin::sim::Vec2 away{0.0f, 0.0f};
    for (const auto& w : walls) {
        const float ex = w.x2 - w.x1;
        const float ey = w.y2 - w.y1;
        const float ee = ex * ex + ey * ey;
        const float t = ee > 0.0f ? std::clamp(((x - w.x1) * ex + (y - w.y1) * ey) / ee, 0.0f, 1.0f) : 0.0f;
        const float dx = x - (w.x1 + t * ex);
        const float dy = y - (w.y1 + t * ey);
        const float d = std::hypot(dx, dy);
        if (d < best && d > 0.0f) {
            best = d;
            away = {dx / d, dy / d};
        }
    }
    return away;
}

// Drives a copy of `sim` for half a second straight away from the nearest wall (as far
// as the drive allows: a differential robot forward or backward, whichever points more
// away) and returns the length of the way its pose point went. (A reversing robot that
// slides along a wall turns to face its travel, so it may well come back.)
float probeMoveAwayFromEdge(const SimWorld& sim, const std::vector<corvin::map::MapSegment>& walls) {
    SimWorld probe = sim;
    const auto away = awayFromNearestWall(walls, sim.pose.x, sim.pose.y);
    const float c = std::cos(sim.pose.theta);
    const float s = std::sin(sim.pose.theta);
    const float forward = away.x * c + away.y * s;  // in the robot's frame
    const float left = -away.x * s + away.y * c;
    if (probe.motorMap.driveKind == 1) {
        // Wheels 0 and 3 push to the left, 1 and 2 to the right.
        const auto pct = [](float v) { return static_cast<int>(std::lround(60.0f * v)); };
        probe.setMotorCommand(0, pct(forward + left));
        probe.setMotorCommand(1, pct(forward - left));
        probe.setMotorCommand(2, pct(forward - left));
        probe.setMotorCommand(3, pct(forward + left));
    } else {
        const int power = forward >= 0.0f ? 60 : -60;
        probe.setMotorCommand(0, power);
        probe.setMotorCommand(1, power);
    }
    float way = 0.0f;
    for (int i = 0; i < 25; ++i) {
        const Pose2D before = probe.pose;
        probe.tick(0.02f);
        way += std::hypot(probe.pose.x - before.x, probe.pose.y - before.y);
    }
    return way;
}

// Robots whose pivot is off their outline's centre, driven at random for ten simulated
// minutes. Every simulated second the robot must be able to get away from the nearest
// wall: no pose may leave it pinned against an edge.
TEST(LongRun, AnOffCentrePivotNeverPinsTheRobotAgainstAnEdge) {
    const WorldMap table = practiceTable();
    const auto walls = collision::buildCollisionWalls(table);
    for (const std::uint8_t driveKind : {std::uint8_t{0}, std::uint8_t{1}}) {
        for (const float pivot : {-8.0f, -4.0f, 4.0f, 8.0f}) {
            SCOPED_TRACE(testing::Message() << "drive kind " << int(driveKind) << ", pivot " << pivot << " cm");
            SimWorld sim;
            RobotConfig config;
            config.lengthCm = 25.0f;
            config.widthCm = 12.0f;
            config.rotationCenterXCm = pivot;
            SimMotorMap motors;
            motors.driveKind = driveKind;
            sim.configure(config, motors);
            sim.setMap(table);
            sim.setPose({80.0f, 30.0f, 0.0f});
            std::mt19937 gen(static_cast<unsigned>(100 + pivot));
            std::uniform_int_distribution<int> power(-100, 100);
            int pinned = 0;
            std::string firstPinned;
            for (int i = 0; i < 30000; ++i) {  // 10 simulated minutes
                if (i % 50 == 0) {
                    for (std::uint8_t port = 0; port < 4; ++port) {
                        sim.setMotorCommand(port, power(gen));
                    }
                    if (probeMoveAwayFromEdge(sim, walls) < 1.0f) {
                        if (pinned++ == 0) {
                            firstPinned =
                                testing::PrintToString(std::make_tuple(i, sim.pose.x, sim.pose.y, sim.pose.theta));
                        }
                    }
                }
                sim.tick(0.02f);
                const Pose2D& p = sim.pose;
                ASSERT_TRUE(p.x > 0.0f && p.x < table.widthCm && p.y > 0.0f && p.y < table.heightCm)
                    << "left the table at tick " << i << ": " << p.x << ", " << p.y;
                ASSERT_FALSE(insideThickWall(table, p.x, p.y)) << "inside a wall at tick " << i;
            }
            EXPECT_EQ(pinned, 0) << "pinned at 1 s checks, first (tick, x, y, theta) " << firstPinned;
        }
    }
}

}  // namespace
