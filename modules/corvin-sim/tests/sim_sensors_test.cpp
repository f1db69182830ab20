/*
 * Checks simulated sensors and encoders through SimWorld: a map and a pose are set, sensors are
 * attached to ports, and the integers that readAnalog, motorPositionTicks and motorBemf return are
 * compared with known values. The first tests fix the geometry and the response curves with one
 * wall or tape at a chosen distance. The next ones take those single-sensor results as the
 * reference and check that readings SimWorld keeps for one pose never differ from them, whatever
 * the read order, and that a changed input is noticed. The encoder and back-EMF tests write wheel
 * state directly or run tick, so they need no map.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "../src/wall_index.hpp"
#include "corvin/sim/sim_world.hpp"
#include "practice_run.hpp"

namespace {

using corvin::map::MapSegment;
using corvin::map::SegmentKind;
using corvin::map::WorldMap;
using corvin::sim::kPi;
using corvin::sim::kTwoPi;
using corvin::sim::Pose2D;
using corvin::sim::RobotConfig;
using corvin::sim::SimMotorMap;
using corvin::sim::SimWorld;

// A table without border holding only the given segment.
WorldMap mapWith(MapSegment segment) {
    WorldMap map;
    map.segments.push_back(segment);
    return map;
}

// With zero width the wall's face lies exactly at x, so a ray along the x axis from a sensor at x
// = 50 measures x - 50 with no half width to take off. It spans y from 0 to 100, which covers the
// robots these tests place at y = 50.
WorldMap thinWallAtX(float x) {
    return mapWith(MapSegment{SegmentKind::Wall, x, 0.0f, x, 100.0f, 0.0f});
}

// The sensor's place is the pose plus its mount offset minus the rotation centre, turned by the
// heading. With the pose at x = 50 and the mount at 5, a centre of 0 puts it at 55 and a centre of
// 5 puts it at 50. On tape it reads 0, off tape 1023, and the edge itself counts as tape: 56 - 55
// = 1 is exactly half of the 2 cm width.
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
    // At a heading of 90 degrees the robot's forward axis is world +y and its left axis is world
    // -x. The mount of 5 forward and 2 left therefore lands at (10 - 2, 20 + 5) = (8, 25).
    const auto p = sim.sensorWorldPosition({"s", 5.0f, 2.0f, 0, 0.0f, 0.0f, 100.0f});
    EXPECT_NEAR(p.x, 8.0f, 1e-5f);
    EXPECT_NEAR(p.y, 25.0f, 1e-5f);

    // The wall's centre line runs through x = 8, right under the sensor, so 1023 shows that only
    // segments of kind Line count as tape.
    sim.setMap(mapWith(MapSegment{SegmentKind::Wall, 8.0f, 0.0f, 8.0f, 100.0f, 4.0f}));
    sim.attachLineSensor(0, 5.0f, 2.0f, "left");
    EXPECT_EQ(sim.readAnalog(0), 1023);
}

// The curve is not one-to-one. It rises by about 242 per cm up to 3 cm, reads the same 727 at 3
// and at 10 cm, then falls to 188. A wall beyond the sensor's range gives 275, which is more than
// the 188 of a visible wall at 60 cm, so a lower reading does not always mean a longer distance.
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
        // The sensor sits at the pose point and looks along +x, so the ray to this wall is exactly
        // c.distance long.
        sim.setMap(thinWallAtX(50.0f + c.distance));
        sim.setPose({50.0f, 50.0f, 0.0f});
        sim.attachDistanceSensor(1, 0.0f, 0.0f, 0.0f, c.range, "front");
        EXPECT_EQ(sim.readAnalog(1), c.expected) << c.distance << " range " << c.range;
    }
}

// The wall lies along y = 70, 20 cm to the left of a robot at (50, 50) with heading 0. The front
// ray runs parallel to it and the right one points away, so both read 275 for nothing in range,
// while the left one reads the 421 of 20 cm.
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
    // Half of the 4 cm width brings the near face to 72 - 2 = 70, which is 20 cm from the sensor.
    // Measuring to the centre line would give 22 cm and a lower reading.
    sim.setMap(mapWith(MapSegment{SegmentKind::Wall, 72.0f, 0.0f, 72.0f, 100.0f, 4.0f}));
    sim.setPose({50.0f, 50.0f, 0.0f});
    sim.attachDistanceSensor(3, 0.0f, 0.0f, 0.0f, 100.0f, "front");
    EXPECT_EQ(sim.readAnalog(3), 421);  // face at x = 70

    // This map has a size but no segments, so the wall seen here can only be the table's border.
    // The sensor on port 3 stays attached through setMap.
    WorldMap table;
    table.widthCm = 200.0f;
    table.heightCm = 100.0f;
    sim.setMap(table);
    sim.setPose({50.0f, 50.0f, kPi});
    EXPECT_EQ(sim.readAnalog(3), 188);  // left edge 50 cm away
}

// The practice table with short walls of every slant strewn over it, and a robot with
// more distance sensors than are cast at once, of several ranges, one on a high port.
WorldMap strewnTable() {
    WorldMap map = corvin::test::practiceTable();
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> along(0.0f, 240.0f);
    std::uniform_real_distribution<float> across(0.0f, 120.0f);
    std::uniform_real_distribution<float> slant(-kPi, kPi);
    for (int i = 0; i < 40; ++i) {
        const float x = along(gen);
        const float y = across(gen);
        const float a = slant(gen);
        // Each wall is 8 cm long. Every third one, 14 of the 40, is 2 cm thick, so rays meet both
        // thick and zero-width walls.
        map.segments.push_back(
            {SegmentKind::Wall, x, y, x + 8.0f * std::cos(a), y + 8.0f * std::sin(a), i % 3 == 0 ? 2.0f : 0.0f});
    }
    return map;
}

// Ports 0 and 5 share one mount and range, so two identical rays are present together. Port 3 sees
// only 5 cm, which makes nothing in range a common result there. Ports 200 and 201 lie far above
// the others, so code that assumes small port numbers would show up.
void equipManySensors(SimWorld& sim) {
    sim.attachDistanceSensor(0, 9.0f, 0.0f, 0.0f, 80.0f, "front");
    sim.attachDistanceSensor(1, -9.0f, 0.0f, kPi, 30.0f, "back");
    sim.attachDistanceSensor(2, 0.0f, 9.0f, kPi / 2.0f, 150.0f, "left");
    sim.attachDistanceSensor(3, 0.0f, -9.0f, -kPi / 2.0f, 5.0f, "right");
    sim.attachDistanceSensor(4, 7.0f, 7.0f, kPi / 4.0f, 80.0f, "front left");
    sim.attachDistanceSensor(5, 9.0f, 0.0f, 0.0f, 80.0f, "front again");
    sim.attachLineSensor(6, 8.0f, 2.0f, "line");
    sim.attachDistanceSensor(200, 7.0f, -7.0f, -kPi / 4.0f, 60.0f, "front right");
    // More than are read together of each kind: three line sensors, ten distance sensors.
    sim.attachLineSensor(7, 8.0f, -2.0f, "line right");
    sim.attachLineSensor(201, -8.0f, 0.0f, "line back");
    sim.attachDistanceSensor(8, -7.0f, 7.0f, 3.0f * kPi / 4.0f, 40.0f, "back left");
    sim.attachDistanceSensor(9, -7.0f, -7.0f, -3.0f * kPi / 4.0f, 40.0f, "back right");
    sim.attachDistanceSensor(10, 0.0f, 0.0f, 0.1f, 100.0f, "centre");
}

// The check of ReadingsOfOnePoseAreThoseOfSingleReads in the form chosen.
void checkReadingsOfOnePose() {
    SimWorld sim;
    sim.setMap(strewnTable());
    equipManySensors(sim);
    const std::vector<std::uint8_t> all{0, 1, 2, 3, 4, 5, 6, 200, 7, 201, 8, 9, 10};
    // The orders cover reading everything forwards and backwards, one port alone, the same port
    // several times, an empty round that leaves a pose unread, and line and distance sensors
    // mixed. Ports that repeat within a round must give the same value again.
    const std::vector<std::vector<std::uint8_t>> orders{all,
                                                        {10, 9, 8, 201, 7, 200, 6, 5, 4, 3, 2, 1, 0},
                                                        {2},
                                                        {0, 0, 3, 0},
                                                        {1, 2, 3, 4, 5, 200},
                                                        {},
                                                        {4, 200, 4},
                                                        {6},
                                                        {7, 6, 7, 201},
                                                        {6, 0, 7}};
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> along(-10.0f, 250.0f);
    std::uniform_real_distribution<float> across(-10.0f, 130.0f);
    std::uniform_real_distribution<float> step(-2.0f, 2.0f);
    std::uniform_real_distribution<float> turn(-0.2f, 0.2f);
    Pose2D pose{80.0f, 30.0f, 0.0f};
    std::set<std::uint16_t> seen;
    // The pose mostly drifts by up to 2 cm and 0.2 rad a step, so neighbouring poses see nearly
    // the same walls, and it jumps to a random place every 500 steps. Both matter: small moves
    // would reveal a reading wrongly kept from the pose before, and jumps bring in entirely
    // different walls.
    for (int i = 0; i < 20000; ++i) {
        if (i % 500 == 0) {
            pose = Pose2D{along(gen), across(gen), 0.0f};
        } else {
            pose = Pose2D{pose.x + step(gen), pose.y + step(gen), corvin::sim::wrapAngle(pose.theta + turn(gen))};
        }
        // The rotation centre shifts every mount relative to the pose, and here it is written
        // straight into config with no call that could announce the change. The value then stays
        // for the next 1000 poses.
        if (i % 1000 == 999) {
            sim.config.rotationCenterXCm = step(gen);
        }
        sim.pose = pose;
        // The reading of `port` and what the sensor gives when read alone.
        const auto readBoth = [&](std::uint8_t port) {
            const SimWorld::SensorEntry& sensor = sim.sensors.at(port);
            const std::uint16_t alone =
                sensor.kind == 1 ? sim.sampleDistanceSensor(sensor) : sim.sampleLineSensor(sensor);
            seen.insert(alone);
            return std::pair{sim.readAnalog(port), alone};
        };
        if (i % 1000 >= 900) {
            // A program that reads one sensor, and changes its range and back between reads.
            for (const float range : {i % 2 == 0 ? 40.0f : 12.0f, 5.0f, 5.0f}) {
                const auto [reading, alone] = readBoth(3);
                ASSERT_EQ(reading, alone) << "port 3 alone at pose " << i;
                sim.sensors.at(3).mount.maxRangeCm = range;
            }
            continue;
        }
        // Mostly a polling program's round, now and then another.
        const auto& order = i % 4 == 0 ? orders[static_cast<std::size_t>(i / 4) % orders.size()] : all;
        for (const std::uint8_t port : order) {
            const auto [reading, alone] = readBoth(port);
            ASSERT_EQ(reading, alone) << "port " << int{port} << " at pose " << i;
        }
    }
    // Every part of the response curve was met.
    for (const std::uint16_t reading : std::initializer_list<std::uint16_t>{275, 188, 727, 0}) {
        EXPECT_TRUE(seen.count(reading)) << reading;
    }
    // A high count of different values shows that the sloping parts of the curve were sampled at
    // many distances, not just its flat parts.
    EXPECT_GT(seen.size(), 100u);
}

// Whatever a program reads at a pose, in whatever order, each reading is the one the
// sensor gives when read alone; by the readings' plain form and, where the processor has
// it, by their AVX form.
TEST(DistanceSensor, ReadingsOfOnePoseAreThoseOfSingleReads) {
    using corvin::sim::collision::NearbyPieces;
    // The SSE form is tested on every machine. The AVX form is added only when the processor
    // reports it, because running its instructions elsewhere would crash the test.
    std::vector<NearbyPieces::LaneMasks> forms{&NearbyPieces::laneMasksSse};
    if (__builtin_cpu_supports("avx")) {
        forms.push_back(&NearbyPieces::laneMasksAvx);
    }
    // The form is chosen through static functions and so outlives this test. The destructor puts
    // the earlier choice back however the test ends, so that later tests do not run on whichever
    // form came last.
    struct Restore {
        NearbyPieces::LaneMasks form = NearbyPieces::laneMasks();
        ~Restore() { NearbyPieces::useLaneMasks(form); }
    } restore;
    for (const NearbyPieces::LaneMasks form : forms) {
        SCOPED_TRACE(form == &NearbyPieces::laneMasksSse ? "plain form" : "AVX form");
        // checkReadingsOfOnePose takes no argument; this selection is how the form reaches it. A
        // failed assertion ends only that call, so the remaining form is still checked, and the
        // trace says which one failed.
        NearbyPieces::useLaneMasks(form);
        checkReadingsOfOnePose();
    }
}

// A reading kept from the pose's first read is made afresh when any input it depends on
// changes before the next read, however the caller changes it: of the distance sensors
// and of the line sensor on port 3, which sits on a tape.
TEST(DistanceSensor, KeptReadingsFollowEveryInput) {
    struct Case {
        const char* change;
        std::function<void(SimWorld&)> apply;
    };
    // Most cases write public members directly, so no setter can announce the change and a kept
    // reading has to be compared with its inputs. Each change must be large enough to alter some
    // reading. For example, moving the line sensor 8 cm along y at heading 0.2 shifts it to x = 45
    // + 3 cos 0.2 - 8 sin 0.2 = 46.35, which is 1.65 cm from the tape's centre and so off it.
    const std::vector<Case> cases{
        {"pose x", [](SimWorld& s) { s.pose.x += 1.0f; }},
        {"pose y", [](SimWorld& s) { s.pose.y += 1.0f; }},
        {"heading", [](SimWorld& s) { s.pose.theta += 0.05f; }},
        {"setPose",
         [](SimWorld& s) {
             s.setPose({s.pose.x - 2.0f, s.pose.y, s.pose.theta});
         }},
        {"rotation centre x", [](SimWorld& s) { s.config.rotationCenterXCm = -3.0f; }},
        {"rotation centre y", [](SimWorld& s) { s.config.rotationCenterYCm = 8.0f; }},
        {"mount x", [](SimWorld& s) { s.sensors.at(0).mount.xCm += 2.0f; }},
        {"mount y", [](SimWorld& s) { s.sensors.at(2).mount.yCm += 8.0f; }},
        {"mount heading", [](SimWorld& s) { s.sensors.at(1).mount.headingRad = 0.3f; }},
        {"range", [](SimWorld& s) { s.sensors.at(0).mount.maxRangeCm = 12.0f; }},
        {"kind", [](SimWorld& s) { s.sensors.at(0).kind = 0; }},
        {"detached", [](SimWorld& s) { s.detachSensor(0); }},
        {"replaced", [](SimWorld& s) { s.attachDistanceSensor(0, 0.0f, 0.0f, kPi / 2.0f, 80.0f, "other"); }},
        {"moved to another port",
         [](SimWorld& s) {
             // The whole entries are copied, so each copy's mount.port still holds the old number.
             // Readings must follow the key in sensors, not that field.
             s.sensors[7] = s.sensors.at(0);
             s.sensors[0] = s.sensors.at(2);
         }},
        {"line sensor x", [](SimWorld& s) { s.sensors.at(3).mount.xCm += 4.0f; }},
        {"line sensor y", [](SimWorld& s) { s.sensors.at(3).mount.yCm += 8.0f; }},
        {"line sensor made a distance sensor", [](SimWorld& s) { s.sensors.at(3).kind = 1; }},
        {"line sensor replaced by a distance sensor",
         [](SimWorld& s) { s.attachDistanceSensor(3, 3.0f, 0.0f, 0.0f, 80.0f, "front"); }},
        {"distance sensor replaced by a line sensor", [](SimWorld& s) { s.attachLineSensor(0, 3.0f, 0.0f, "line"); }},
        {"new map", [](SimWorld& s) { s.setMap(thinWallAtX(s.pose.x + 15.0f)); }},
        {"tape moved",
         [](SimWorld& s) {
             // Segment 1 is the tape, since the wall is put in first. It moves on a copy that goes
             // back through setMap, while the two cases after this one change the number of
             // segments in s.map directly.
             WorldMap map = s.map;
             map.segments[1].x1 += 5.0f;
             map.segments[1].x2 += 5.0f;
             s.setMap(map);
         }},
        {"tape taken off the map", [](SimWorld& s) { s.map.segments.pop_back(); }},
        {"wall added to the map", [](SimWorld& s) {
             s.map.segments.push_back({SegmentKind::Wall, s.pose.x + 20.0f, 0.0f, s.pose.x + 20.0f, 100.0f, 0.0f});
         }}};
    for (const Case& c : cases) {
        SimWorld sim;
        // The slant makes the distance depend on y as well as x. Along an upright wall, a move in
        // y would leave every distance unchanged and that case would prove nothing.
        WorldMap map = mapWith(MapSegment{SegmentKind::Wall, 90.0f, 0.0f, 50.0f, 100.0f, 0.0f});  // slanted
        map.segments.push_back(MapSegment{SegmentKind::Line, 48.0f, 0.0f, 48.0f, 100.0f, 2.0f});
        sim.setMap(map);
        // The heading of 0.2 puts the line sensor at x = 45 + 3 cos 0.2 = 47.94, well within 1 cm
        // of the tape at 48. It also makes a sideways shift of a mount move the sensor across the
        // tape and not just along it.
        sim.setPose({45.0f, 50.0f, 0.2f});
        sim.attachDistanceSensor(0, 5.0f, 0.0f, 0.0f, 80.0f, "front");
        sim.attachDistanceSensor(1, 0.0f, 5.0f, -0.4f, 80.0f, "front right");
        sim.attachDistanceSensor(2, 0.0f, -5.0f, 0.4f, 80.0f, "front left");
        sim.attachLineSensor(3, 3.0f, 0.0f, "line");
        ASSERT_EQ(sim.readAnalog(3), 0) << "the line sensor starts on the tape";
        std::vector<std::optional<std::uint16_t>> before;
        // These reads must come before the change, since they are what gives sim readings to keep.
        // Eight ports are read so that port 7, empty until one case fills it, is compared too; an
        // empty port gives nullopt on both sides.
        for (std::uint8_t port = 0; port < 8; ++port) {
            before.push_back(sim.readAnalog(port));
        }
        c.apply(sim);
        const SimWorld fresh = sim;  // a copy keeps no readings
        bool changed = false;
        // Each port is compared with a world that has to work its reading out from the changed
        // inputs. A port still answering from before the change would differ from it.
        for (std::uint8_t port = 0; port < 8; ++port) {
            const auto reading = sim.readAnalog(port);
            EXPECT_EQ(reading, fresh.readAnalog(port)) << c.change << ", port " << int{port};
            changed = changed || reading != before[port];
        }
        EXPECT_TRUE(changed) << c.change << " changes no reading: the case tests nothing";
    }
}

// A table whose size is not a number is indexed afresh at every reading (the index's
// check compares sizes as numbers), so no reading of it is kept: even a tape moved in
// place is seen at the next reading.
TEST(LineSensor, NoReadingIsKeptOnATableOfNoSize) {
    SimWorld sim;
    WorldMap map = mapWith(MapSegment{SegmentKind::Line, 48.0f, 0.0f, 48.0f, 100.0f, 2.0f});
    // NaN is unequal even to itself, so a stored size never matches the current one.
    map.widthCm = std::numeric_limits<float>::quiet_NaN();
    sim.setMap(map);
    sim.setPose({45.0f, 50.0f, 0.0f});
    sim.attachLineSensor(3, 3.0f, 0.0f, "line");
    ASSERT_EQ(sim.readAnalog(3), 0);
    // The tape's centre moves from 48 to 53, 5 cm from the sensor, while the number of segments
    // and the pose stay the same.
    sim.map.segments[0].x1 += 5.0f;
    sim.map.segments[0].x2 += 5.0f;
    EXPECT_EQ(sim.readAnalog(3), 1023);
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
    // This world has no wall within 80 cm, so the new distance sensor gives the value for nothing
    // in range. The line sensor it replaced would have read 1023.
    EXPECT_EQ(sim.readAnalog(4), 275);

    // Detaching a port that is already empty is allowed and changes nothing.
    sim.detachSensor(4);
    sim.detachSensor(4);
    EXPECT_FALSE(sim.readAnalog(4).has_value());

    sim.attachLineSensor(5, 0.0f, 0.0f, "odd");
    // Kinds other than 0 and 1 give no reading, although the sensor is still attached to the port.
    sim.sensors.at(5).kind = 7;
    EXPECT_FALSE(sim.readAnalog(5).has_value());
}

// Ticks are the wheel angle divided by ticksToRad, about 0.0043633 or 2 pi / 1440, and rounded to
// the nearest integer. The result has to be limited before it becomes an int, because converting a
// float outside the int range is undefined in C++.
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
    // Dividing by NaN gives NaN, which has no place in the int range and passes through ordinary
    // limit comparisons. It must read as 0, for the position and for the back-EMF alike.
    broken.ticksToRad = std::numeric_limits<float>::quiet_NaN();
    sim.configure(RobotConfig{}, broken);
    sim.wheelAngle[0] = 1.0f;
    EXPECT_EQ(sim.motorPositionTicks(0), 0);
    EXPECT_EQ(sim.motorBemf(0), 0);
}

TEST(Encoders, OneRevolutionDrivenReads1440) {
    // 2 pi at 2 rad/s: drive with the wheel held at speed for pi seconds.
    SimWorld sim;
    // Speed and target start out equal, so the wheels have no run-up that would cost ticks. Each
    // of the 100 steps then adds 2 * pi / 100 rad, or 14.4 encoder ticks. The tolerance of 1
    // leaves room for rounding in the summed float angle.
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
        // Two simulated seconds let the wheel settle at the commanded speed, since the comparison
        // below is exact. Port 1 has no command and port 9 has no motor, so both read 0.
        for (int i = 0; i < 200; ++i) {
            sim.tick(0.01f);
        }
        EXPECT_EQ(sim.motorBemf(0), ticks);
        EXPECT_EQ(sim.motorBemf(0), ticks);  // no noise: exactly repeatable
        EXPECT_EQ(sim.motorBemf(1), 0);
        EXPECT_EQ(sim.motorBemf(9), 0);
    }
    SimWorld saturated;
    // These speeds are close to the largest float, about 3.4e38, and far beyond any int, so the
    // reading must stop at the limits with the sign kept.
    saturated.wheelOmega[0] = 3.0e38f;
    saturated.wheelOmega[1] = -3.0e38f;
    EXPECT_EQ(saturated.motorBemf(0), INT_MAX);
    EXPECT_EQ(saturated.motorBemf(1), INT_MIN);
}

TEST(BackEmf, SeededNoiseRepeatsForEveryFreshWorld) {
    // Each call builds its own world. Two calls agree only if every world starts its noise from
    // the same seed and shares no generator with other worlds.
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
        // The wheel has settled by now and no tick runs between the reads, so any variation comes
        // from the noise drawn at each call.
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
    // With a deviation of 2, the mean of 50 independent readings scatters by about 2 / sqrt 50 =
    // 0.28, so 1.5 is a wide margin that would still reveal noise with a clear bias.
    EXPECT_NEAR(sum / 50.0, 10.0, 1.5);
}

}  // namespace
