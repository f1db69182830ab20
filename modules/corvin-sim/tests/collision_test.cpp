#include "corvin/sim/collision.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using corvin::map::MapSegment;
using corvin::map::SegmentKind;
using corvin::map::WorldMap;
using corvin::sim::kPi;
using corvin::sim::Pose2D;
using corvin::sim::RobotConfig;
using corvin::sim::Vec2;
namespace collision = corvin::sim::collision;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

MapSegment wallPiece(float x1, float y1, float x2, float y2) {
    return MapSegment{SegmentKind::Wall, x1, y1, x2, y2, 0.0f};
}

// Only a 4 cm thick wall from (50, 0) to (50, 100); no table border.
WorldMap thickWallMap() {
    WorldMap map;
    map.segments.push_back(MapSegment{SegmentKind::Wall, 50.0f, 0.0f, 50.0f, 100.0f, 4.0f});
    return map;
}

void expectPiece(const MapSegment& s, float x1, float y1, float x2, float y2) {
    EXPECT_EQ(s.kind, SegmentKind::Wall);
    EXPECT_FLOAT_EQ(s.widthCm, 0.0f);
    EXPECT_NEAR(s.x1, x1, 1e-5f);
    EXPECT_NEAR(s.y1, y1, 1e-5f);
    EXPECT_NEAR(s.x2, x2, 1e-5f);
    EXPECT_NEAR(s.y2, y2, 1e-5f);
}

TEST(CollisionWalls, ThickWallsBecomeOutlinesThenTheBorder) {
    WorldMap map = thickWallMap();
    map.segments.push_back(MapSegment{SegmentKind::Line, 0.0f, 10.0f, 100.0f, 10.0f, 2.0f});
    map.segments.push_back(MapSegment{SegmentKind::Wall, 10.0f, 20.0f, 30.0f, 20.0f, 0.005f});
    map.segments.push_back(MapSegment{SegmentKind::Wall, 5.0f, 5.0f, 5.0f, 5.0f, 3.0f});
    map.widthCm = 200.0f;
    map.heightCm = 100.0f;

    const auto walls = collision::buildCollisionWalls(map);
    ASSERT_EQ(walls.size(), 4u + 1u + 1u + 4u);
    expectPiece(walls[0], 48, 0, 48, 100);
    expectPiece(walls[1], 48, 100, 52, 100);
    expectPiece(walls[2], 52, 100, 52, 0);
    expectPiece(walls[3], 52, 0, 48, 0);
    expectPiece(walls[4], 10, 20, 30, 20);  // thinner than 0.01 cm: one piece
    expectPiece(walls[5], 5, 5, 5, 5);      // zero length: one piece
    expectPiece(walls[6], 0, 0, 200, 0);
    expectPiece(walls[7], 200, 0, 200, 100);
    expectPiece(walls[8], 200, 100, 0, 100);
    expectPiece(walls[9], 0, 100, 0, 0);

    map.heightCm = 0.0f;
    EXPECT_EQ(collision::buildCollisionWalls(map).size(), 6u);
}

TEST(SimulateSegment, StopsAtAWallItDrivesStraightInto) {
    const auto walls = collision::buildCollisionWalls(thickWallMap());
    const auto path = collision::simulateSegment({30, 50, 0}, {60, 50, 0}, RobotConfig{}, walls);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.size(), 9u);  // 1 cm steps up to the wall
    EXPECT_NEAR(path.back().x, 39.0f, 1e-4f);
    EXPECT_NEAR(path.back().y, 50.0f, 1e-4f);
    EXPECT_FLOAT_EQ(path.back().theta, 0.0f);
    EXPECT_FALSE(collision::checkRobotCollision(path.back(), RobotConfig{}, walls));
}

TEST(SimulateSegment, SlidesAlongAWallItMeetsObliquely) {
    const auto walls = collision::buildCollisionWalls(thickWallMap());
    const auto path = collision::simulateSegment({30, 50, 0}, {60, 80, 0}, RobotConfig{}, walls);
    ASSERT_FALSE(path.empty());
    EXPECT_NEAR(path.back().x, 39.0f, 0.01f);
    EXPECT_NEAR(path.back().y, 80.0f, 0.05f);
    EXPECT_NEAR(path.back().theta, kPi / 2.0f, 1e-5f);
    // It met the wall near (39, 59), still at heading 0, then turned.
    bool turnedNearContact = false;
    for (const Pose2D& p : path) {
        if (std::fabs(p.theta - kPi / 2.0f) < 1e-5f) {
            EXPECT_NEAR(p.y, 59.2f, 0.1f);
            turnedNearContact = true;
            break;
        }
        EXPECT_FLOAT_EQ(p.theta, 0.0f);
    }
    EXPECT_TRUE(turnedNearContact);

    // Sliding downwards along the same wall turns the robot to -pi/2.
    const auto down = collision::simulateSegment({30, 50, 0}, {60, 20, 0}, RobotConfig{}, walls);
    ASSERT_FALSE(down.empty());
    EXPECT_NEAR(down.back().x, 39.0f, 0.01f);
    EXPECT_NEAR(down.back().y, 20.0f, 0.05f);
    EXPECT_NEAR(down.back().theta, -kPi / 2.0f, 1e-5f);
}

TEST(SimulateSegment, RotationAndDegenerateMoves) {
    const auto walls = collision::buildCollisionWalls(thickWallMap());
    // Turning in place right against the wall is never blocked.
    const auto turn = collision::simulateSegment({39, 50, 0}, {39, 50, 1.2f}, RobotConfig{}, walls);
    ASSERT_EQ(turn.size(), 14u);  // 5 degree steps
    EXPECT_NEAR(turn.back().theta, 1.2f, 1e-5f);
    EXPECT_FLOAT_EQ(turn.back().x, 39.0f);

    // The turn takes the short way round across +-pi.
    const auto across = collision::simulateSegment({0, 0, 3.0f}, {0, 0, -3.0f}, RobotConfig{}, {});
    ASSERT_EQ(across.size(), 4u);
    EXPECT_NEAR(across.back().theta, -3.0f, 1e-5f);
    for (const Pose2D& p : across) {
        EXPECT_GT(std::fabs(p.theta), 2.9f);
    }

    EXPECT_TRUE(collision::simulateSegment({5, 5, 0.5f}, {5, 5, 0.5f}, RobotConfig{}, walls).empty());
    // Already blocked: nothing reached.
    EXPECT_TRUE(collision::simulateSegment({39, 50, 0}, {45, 50, 0}, RobotConfig{}, walls).empty());

    // Non-finite poses never settle; they are refused outright.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(collision::simulateSegment({kNaN, 0, 0}, {1, 0, 0}, RobotConfig{}, walls).empty());
    EXPECT_TRUE(collision::simulateSegment({0, 0, 0}, {0, 0, INFINITY}, RobotConfig{}, walls).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SimulateSegment, IterationLimitTruncatesOnceWithOneLine) {
    WorldMap big;
    big.widthCm = 10000.0f;
    big.heightCm = 10000.0f;
    const auto walls = collision::buildCollisionWalls(big);
    struct Case {
        float distance;
        std::size_t poses;
        std::string line;
    };
    const Case cases[] = {
        {5000.0f, 4000u,
         "[nimbat-sim] simulateSegment: hit iteration limit (4000); physics truncated at "
         "(4100.0, 5000.0)\n"},
        // 3999 steps, and the 4000th iteration finds nothing left: still the limit.
        {3999.0f, 3999u,
         "[nimbat-sim] simulateSegment: hit iteration limit (4000); physics truncated at "
         "(4099.0, 5000.0)\n"},
        {3998.0f, 3998u, ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const auto path = collision::simulateSegment({100, 5000, 0}, {100 + c.distance, 5000, 0}, RobotConfig{}, walls);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.distance;
        ASSERT_EQ(path.size(), c.poses) << c.distance;
        EXPECT_FLOAT_EQ(path.back().x, 100.0f + static_cast<float>(c.poses));
    }
}

// A 3 cm stub standing up from the bottom edge of a 240 x 120 table, x 118.5..121.5,
// y 0..12; its caps are short pieces.
std::vector<MapSegment> stubTableWalls() {
    WorldMap map;
    map.widthCm = 240.0f;
    map.heightCm = 120.0f;
    map.segments.push_back(MapSegment{SegmentKind::Wall, 120.0f, 0.0f, 120.0f, 12.0f, 3.0f});
    return collision::buildCollisionWalls(map);
}

TEST(SimulateSegment, GrazingTheEndOfAShortPieceDoesNotThrowTheRobotAcrossIt) {
    const auto walls = stubTableWalls();
    // Centre half a centimetre below the top cap's line, driving into the stub's side
    // and slightly upwards, i.e. also towards the cap's line.
    const Pose2D pressed{129.5f, 11.5f, kPi};
    const auto info = collision::findCollision(pressed, {-1, 0.3f}, RobotConfig{}, walls);
    ASSERT_TRUE(info.hit);
    EXPECT_FLOAT_EQ(info.wall.x1, 121.5f);  // the side face, not the cap
    EXPECT_FLOAT_EQ(info.normal.x, 1.0f);
    EXPECT_NEAR(info.depth, 1.0f, 1e-5f);

    // It slides up along the side face instead of being thrown 8 cm down through the edge.
    const auto path = collision::simulateSegment({131.5f, 11.2f, kPi}, {125.5f, 13.0f, kPi}, RobotConfig{}, walls);
    ASSERT_FALSE(path.empty());
    EXPECT_NEAR(path.back().x, 130.5f, 1e-3f);
    EXPECT_NEAR(path.back().y, 13.0f, 0.05f);
    EXPECT_NEAR(path.back().theta, kPi / 2.0f, 1e-5f);
    for (const Pose2D& p : path) {
        EXPECT_GT(p.y, 11.0f);
    }

    // Driving down onto the cap itself still stops on it.
    const auto onCap = collision::simulateSegment({120, 30, -kPi / 2}, {120, 10, -kPi / 2}, RobotConfig{}, walls);
    ASSERT_FALSE(onCap.empty());
    EXPECT_NEAR(onCap.back().x, 120.0f, 1e-4f);
    EXPECT_NEAR(onCap.back().y, 21.0f, 1e-4f);
}

TEST(SimulateSegment, ThePosePointNeverPassesThroughAWall) {
    // An outline of no extent overlaps nothing; the wall still stops its pose point.
    RobotConfig point;
    point.lengthCm = 0.0f;
    point.widthCm = 0.0f;
    const auto walls = collision::buildCollisionWalls(thickWallMap());
    EXPECT_FALSE(collision::checkRobotCollision({50, 50, 0}, point, walls));
    const auto path = collision::simulateSegment({40.5f, 50, 0}, {60, 50, 0}, point, walls);
    ASSERT_FALSE(path.empty());
    EXPECT_NEAR(path.back().x, 47.5f, 1e-4f);
}

// A long robot that turns about a point well behind its middle swings its outline's
// centre past the table edge (turning is never blocked). The edge must still be taken
// from the robot's side, so that it can drive off it again.
TEST(SimulateSegment, AnOutlineSwungPastAnEdgeDoesNotPinTheRobot) {
    WorldMap table;
    table.widthCm = 100.0f;
    table.heightCm = 100.0f;
    const auto walls = collision::buildCollisionWalls(table);
    RobotConfig rearPivot;
    rearPivot.lengthCm = 25.0f;
    rearPivot.widthCm = 12.0f;
    rearPivot.rotationCenterXCm = -8.0f;
    const Pose2D facingEdge{50.0f, 3.0f, -kPi / 2.0f};  // outline centre at y = -5

    const auto overlap = collision::findCollision(facingEdge, {0.0f, 0.0f}, rearPivot, walls);
    ASSERT_TRUE(overlap.hit);
    EXPECT_NEAR(overlap.normal.y, 1.0f, 1e-6f);  // towards the robot's side, into the table
    EXPECT_NEAR(overlap.depth, 17.5f, 1e-4f);    // all of the outline below y = 7.5

    // Backing away from the edge moves freely; driving on into it pushes the outline
    // back onto the table.
    const auto away = collision::simulateSegment(facingEdge, {50.0f, 13.0f, -kPi / 2.0f}, rearPivot, walls);
    ASSERT_FALSE(away.empty());
    EXPECT_NEAR(away.back().y, 13.0f, 1e-4f);
    const auto into = collision::simulateSegment(facingEdge, {50.0f, 1.0f, -kPi / 2.0f}, rearPivot, walls);
    ASSERT_FALSE(into.empty());
    EXPECT_NEAR(into.back().y, 20.5f, 1e-4f);  // outline from y = 0 up
    EXPECT_FALSE(collision::findCollision(into.back(), {0.0f, 0.0f}, rearPivot, walls).hit);
}

// A long robot turned across a gap narrower than itself cannot be pushed out of one
// wall without passing through the other; it scrapes along the wall instead and lines
// up with it, rather than sticking.
TEST(SimulateSegment, ARobotWedgedAcrossAGapScrapesAlongAndLinesUp) {
    WorldMap slot;  // the table's left edge and a wall 13.5 cm from it
    slot.widthCm = 100.0f;
    slot.heightCm = 100.0f;
    slot.segments.push_back(MapSegment{SegmentKind::Wall, 15.0f, 80.0f, 15.0f, 40.0f, 3.0f});
    const auto walls = collision::buildCollisionWalls(slot);
    RobotConfig frontPivot;
    frontPivot.lengthCm = 25.0f;
    frontPivot.widthCm = 12.0f;
    frontPivot.rotationCenterXCm = 8.0f;
    const Pose2D wedged{7.3f, 62.9f, 0.33f};  // reaches through the edge behind it
    const Pose2D back{wedged.x - 5.0f * std::cos(wedged.theta), wedged.y - 5.0f * std::sin(wedged.theta), wedged.theta};
    const auto path = collision::simulateSegment(wedged, back, frontPivot, walls);
    ASSERT_FALSE(path.empty());
    EXPECT_LT(path.back().y, wedged.y - 1.0f);           // moved down the gap
    EXPECT_NEAR(path.back().theta, -kPi / 2.0f, 1e-5f);  // lined up with the edge
    EXPECT_GT(path.back().x, 0.0f);
    EXPECT_LT(path.back().x, 13.5f);
}

TEST(FindCollision, CountsOnlyPiecesTheMotionDrivesInto) {
    const auto walls = collision::buildCollisionWalls(thickWallMap());
    const Pose2D overlapping{40, 50, 0};  // front at 49: 1 cm into the wall

    const auto away = collision::findCollision(overlapping, {-1, 0}, RobotConfig{}, walls);
    EXPECT_FALSE(away.hit);
    EXPECT_FLOAT_EQ(away.depth, 0.0f);
    EXPECT_FLOAT_EQ(away.normal.x, 0.0f);
    EXPECT_FLOAT_EQ(away.wall.x1, 0.0f);

    const auto along = collision::findCollision(overlapping, {0, 1}, RobotConfig{}, walls);
    EXPECT_FALSE(along.hit);

    for (const Vec2 displacement : {Vec2{1, 0}, Vec2{0, 0}}) {
        const auto info = collision::findCollision(overlapping, displacement, RobotConfig{}, walls);
        ASSERT_TRUE(info.hit);
        EXPECT_FLOAT_EQ(info.wall.x1, 48.0f);
        EXPECT_FLOAT_EQ(info.normal.x, -1.0f);
        EXPECT_FLOAT_EQ(info.normal.y, 0.0f);
        EXPECT_FLOAT_EQ(info.direction.y, 1.0f);
        EXPECT_NEAR(info.depth, 1.0f, 1e-5f);

        const Pose2D out = collision::resolveAgainstWall(overlapping, info, RobotConfig{});
        EXPECT_NEAR(out.x, 39.0f, 1e-5f);
        EXPECT_FLOAT_EQ(out.y, 50.0f);
    }

    // A pose clear of the piece is returned as it is.
    const auto info = collision::findCollision(overlapping, {0, 0}, RobotConfig{}, walls);
    const Pose2D clear{20, 50, 0.3f};
    const Pose2D same = collision::resolveAgainstWall(clear, info, RobotConfig{});
    EXPECT_FLOAT_EQ(same.x, 20.0f);
    EXPECT_FLOAT_EQ(same.theta, 0.3f);
}

TEST(FindCollision, DeepestPieceWinsAndTiesGoToTheFirst) {
    const MapSegment up = wallPiece(48, 0, 48, 100);
    const MapSegment down = wallPiece(48, 100, 48, 0);
    const MapSegment deeper = wallPiece(47, 0, 47, 100);
    const Pose2D pose{40, 50, 0};

    auto info = collision::findCollision(pose, {0, 0}, RobotConfig{}, {up, down});
    EXPECT_FLOAT_EQ(info.wall.y1, 0.0f);
    info = collision::findCollision(pose, {0, 0}, RobotConfig{}, {down, up});
    EXPECT_FLOAT_EQ(info.wall.y1, 100.0f);
    EXPECT_FLOAT_EQ(info.normal.x, -1.0f);  // still towards the outline's centre
    info = collision::findCollision(pose, {0, 0}, RobotConfig{}, {up, deeper});
    EXPECT_FLOAT_EQ(info.wall.x1, 47.0f);
    EXPECT_NEAR(info.depth, 2.0f, 1e-5f);
}

TEST(CheckRobotCollision, TestsThePieceAxesOnly) {
    const auto walls = collision::buildCollisionWalls(thickWallMap());
    EXPECT_TRUE(collision::checkRobotCollision({40, 50, 0}, RobotConfig{}, walls));
    EXPECT_FALSE(collision::checkRobotCollision({39, 50, 0}, RobotConfig{}, walls));   // touching
    EXPECT_FALSE(collision::checkRobotCollision({45, 120, 0}, RobotConfig{}, walls));  // past its end
    // A pure turn at the wall swings the corners into it.
    EXPECT_TRUE(collision::checkRobotCollision({39, 50, 0.7f}, RobotConfig{}, walls));
    // The rotation centre sits 5 cm behind the outline's centre.
    RobotConfig offset;
    offset.rotationCenterXCm = -5.0f;
    EXPECT_TRUE(collision::checkRobotCollision({36, 50, 0}, offset, walls));
    // A short slanted piece beside the outline counts although it misses the rectangle.
    EXPECT_TRUE(collision::checkRobotCollision({0, 0, 0}, RobotConfig{}, {wallPiece(10, 5, 12, 3)}));
    // Degenerate pieces are skipped.
    EXPECT_FALSE(collision::checkRobotCollision({0, 0, 0}, RobotConfig{}, {wallPiece(1, 1, 1, 1)}));
}

TEST(Raycast, NearestPieceWithinRange) {
    const MapSegment ahead = wallPiece(10, -5, 10, 5);
    struct Case {
        const char* what;
        float x;
        float y;
        float angle;
        float range;
        std::vector<MapSegment> walls;
        float expected;
    };
    const Case cases[] = {
        {"straight ahead", 0, 0, 0, 100, {ahead}, 10.0f},
        {"beyond the range", 0, 0, 0, 8, {ahead}, 8.0f},
        {"parallel to the only piece", 0, 0, kPi / 2.0f, 50, {ahead}, 50.0f},
        {"behind the ray", 0, 0, kPi, 50, {ahead}, 50.0f},
        {"past the piece's end", 0, 6, 0, 50, {ahead}, 50.0f},
        {"nearest of two", 0, 0, 0, 100, {wallPiece(30, -5, 30, 5), ahead}, 10.0f},
        {"oblique", 0, 0, kPi / 4.0f, 100, {wallPiece(10, -50, 10, 50)}, 10.0f * std::sqrt(2.0f)},
        {"degenerate piece", 0, 0, 0, 100, {wallPiece(10, 0, 10, 0)}, 100.0f},
        {"no walls", 0, 0, 0, 100, {}, 100.0f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(collision::raycastDistanceCm(c.x, c.y, c.angle, c.range, c.walls), c.expected, 1e-4f) << c.what;
    }
}

}  // namespace
