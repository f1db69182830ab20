/*
 * Checks the map's geometry on small maps built in code: filtering by kind, the implicit border,
 * tolerances, distances and the rotation of sensor offsets. Tolerance tests place a segment of the
 * other kind on the same spot, so mixing up the kinds makes them fail. Many points lie exactly on
 * a limit or just past it, which fixes the limits as inclusive. The last tests cover loadFromDict,
 * which flips y and keeps earlier entries when a later one is rejected.
 */
#include "corvin/map/world_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "map_test_util.hpp"

using namespace corvin::map;
using namespace corvin::map::test;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Sets the fields directly instead of loading, so y values are used as written and are not
// flipped.
WorldMap mapOf(float width, float height, std::vector<MapSegment> segments) {
    WorldMap m;
    m.widthCm = width;
    m.heightCm = height;
    m.segments = std::move(segments);
    return m;
}

// A default map has no size and thus no border, so even the wall distance is infinite.
TEST(WorldMapTest, DefaultMapIsEmptyWithoutBorder) {
    const WorldMap m;
    EXPECT_EQ(m.widthCm, 0.0f);
    EXPECT_EQ(m.heightCm, 0.0f);
    EXPECT_TRUE(m.segments.empty());
    EXPECT_TRUE(m.walls().empty());
    EXPECT_TRUE(m.lines().empty());
    EXPECT_FALSE(m.isOnWall(0.0f, 0.0f));
    EXPECT_FALSE(m.isOnLine(0.0f, 0.0f));
    EXPECT_EQ(m.distanceToNearestLine(1.0f, 1.0f), kInf);
    EXPECT_EQ(m.distanceToNearestWall(1.0f, 1.0f), kInf);
}

TEST(WorldMapTest, LinesAndWallsKeepStoredOrderAndBorderFollowsWalls) {
    const WorldMap m =
        mapOf(200, 100, {{W, 1, 1, 2, 2, 1}, {L, 3, 3, 4, 4, 2}, {W, 5, 5, 6, 6, 3}, {L, 7, 7, 8, 8, 4}});
    EXPECT_EQ(describe(m.lines()), (std::vector<SegTuple>{seg(L, 3, 3, 4, 4, 2), seg(L, 7, 7, 8, 8, 4)}));
    EXPECT_EQ(describe(m.walls()), (std::vector<SegTuple>{
                                       seg(W, 1, 1, 2, 2, 1),
                                       seg(W, 5, 5, 6, 6, 3),
                                       seg(W, 0, 0, 200, 0, 0),
                                       seg(W, 200, 0, 200, 100, 0),
                                       seg(W, 200, 100, 0, 100, 0),
                                       seg(W, 0, 100, 0, 0, 0),
                                   }));
}

TEST(WorldMapTest, BorderNeedsBothDimensionsPositive) {
    // Each pair breaks the rule in one dimension, once with zero and once with a negative value.
    for (const auto& [w, h] : std::vector<std::pair<float, float>>{{0, 100}, {200, 0}, {-5, 100}, {200, -1}}) {
        SCOPED_TRACE(testing::Message() << w << " x " << h);
        const WorldMap m = mapOf(w, h, {{W, 10, 10, 20, 10, 2}});
        EXPECT_FALSE(m.hasBorder());
        EXPECT_EQ(describe(m.walls()), std::vector<SegTuple>{seg(W, 10, 10, 20, 10, 2)});
        EXPECT_FALSE(m.isOnWall(50.0f, 0.0f));
        // The wall at y = 10 is 30 away. On the 0 x 100 map a wrongly added left edge would be
        // nearer, at 15.
        EXPECT_FLOAT_EQ(m.distanceToNearestWall(15.0f, 40.0f), 30.0f);
    }
    EXPECT_EQ(mapOf(0, 100, {}).distanceToNearestWall(5.0f, 5.0f), kInf);
}

struct PointCase {
    const char* name;
    float width;  // of the single segment from (10, 80) to (30, 80)
    float x;
    float y;
    bool expected;
};

class LineToleranceTest : public testing::TestWithParam<PointCase> {};

// isOnBlackLine forwards to isOnLine, so both must agree at each point.
TEST_P(LineToleranceTest, IsOnLine) {
    const auto& c = GetParam();
    // A wall at the same place must not count as a line.
    const WorldMap m = mapOf(200, 100, {{W, 10, 80, 30, 80, 10}, {L, 10, 80, 30, 80, c.width}});
    EXPECT_EQ(m.isOnLine(c.x, c.y), c.expected);
    EXPECT_EQ(m.isOnBlackLine(c.x, c.y), c.expected);
}

// Width 1 uses the minimum of 0.75, so y = 80.75 is on the line and 80.76 is not; width 3 uses
// 1.5. Past an end the distance runs to the end point: (30.7, 80) is 0.7 away and counts, but
// (30.7, 80.5) is about 0.86 away and does not, although each offset alone would fit.
INSTANTIATE_TEST_SUITE_P(Cases, LineToleranceTest,
                         testing::Values(PointCase{"narrow_at_minimum", 1, 20, 80.75f, true},
                                         PointCase{"narrow_past_minimum", 1, 20, 80.76f, false},
                                         PointCase{"narrow_below", 1, 20, 79.25f, true},
                                         PointCase{"zero_width_at_minimum", 0, 20, 80.75f, true},
                                         PointCase{"wide_at_half_width", 3, 20, 81.5f, true},
                                         PointCase{"wide_past_half_width", 3, 20, 81.51f, false},
                                         PointCase{"on_start_point", 1, 10, 80, true},
                                         PointCase{"past_end_along_axis", 1, 30.7f, 80, true},
                                         PointCase{"past_end_measured_to_end_point", 1, 30.7f, 80.5f, false},
                                         PointCase{"before_start_along_axis", 3, 8.5f, 80, true},
                                         PointCase{"far_away", 50, 100, 20, false}),
                         CaseName{});

class WallToleranceTest : public testing::TestWithParam<PointCase> {};

TEST_P(WallToleranceTest, IsOnWall) {
    const auto& c = GetParam();
    // A line at the same place must not count as a wall; no border (width 0).
    const WorldMap m = mapOf(0, 100, {{L, 10, 80, 30, 80, 10}, {W, 10, 80, 30, 80, c.width}});
    EXPECT_EQ(m.isOnWall(c.x, c.y), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WallToleranceTest,
                         testing::Values(PointCase{"thin_at_minimum", 0.5f, 20, 80.5f, true},
                                         PointCase{"thin_past_minimum", 0.5f, 20, 80.51f, false},
                                         PointCase{"zero_width_at_minimum", 0, 20, 79.5f, true},
                                         PointCase{"thick_at_half_width", 4, 20, 82, true},
                                         PointCase{"thick_past_half_width", 4, 20, 82.01f, false},
                                         PointCase{"past_end", 4, 31.5f, 80, true},
                                         PointCase{"past_end_corner", 4, 31.5f, 81.5f, false}),
                         CaseName{});

TEST(WorldMapTest, BorderCountsAsWallWithinHalfCentimetre) {
    const WorldMap m = mapOf(200, 100, {});
    struct Case {
        float x, y;
        bool expected;
    };
    // The distance has no sign, so a point 0.5 outside the table counts just like one 0.5 inside.
    // The values on the limit are exact in binary, so rounding cannot push them over it.
    for (const auto& c : std::vector<Case>{{100, 0.5f, true},
                                           {100, 0.51f, false},
                                           {199.5f, 50, true},
                                           {100, 99.5f, true},
                                           {0.5f, 50, true},
                                           {-0.5f, 50, true},
                                           {100, 100.6f, false},
                                           {100, 50, false}}) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        EXPECT_EQ(m.isOnWall(c.x, c.y), c.expected);
    }
}

TEST(WorldMapTest, DistancesUseCentreSegmentsAndEndPoints) {
    // The widths differ from segment to segment and must not affect the distances below. The
    // second line is a single point.
    const WorldMap m = mapOf(200, 100, {{L, 10, 80, 30, 80, 4}, {L, 50, 50, 50, 50, 2}, {W, 100, 40, 100, 60, 10}});
    EXPECT_FLOAT_EQ(m.distanceToNearestLine(20, 83), 3.0f);   // perpendicular
    EXPECT_FLOAT_EQ(m.distanceToNearestLine(34, 83), 5.0f);   // to the end point (3-4-5)
    EXPECT_FLOAT_EQ(m.distanceToNearestLine(53, 54), 5.0f);   // zero-length line
    EXPECT_FLOAT_EQ(m.distanceToNearestWall(90, 50), 10.0f);  // thickness not subtracted
    EXPECT_FLOAT_EQ(m.distanceToNearestWall(100, 2), 2.0f);   // border is nearer than the wall
    // A wall and the border are present, yet neither may stand in for a missing line.
    EXPECT_EQ(mapOf(200, 100, {{W, 1, 1, 2, 2, 1}}).distanceToNearestLine(5, 5), kInf);
}

TEST(WorldMapTest, SensorFieldPositionRotatesOffsetByHeading) {
    const WorldMap m = mapOf(200, 100, {{L, 10, 80, 30, 80, 2}});
    // Facing +y, the forward 10 goes into y and the lateral 2 into -x. The tolerance is needed
    // because the float value of pi / 2 is not exact and its cosine is not quite 0.
    const auto [x1, y1] = m.sensorFieldPosition(0, 0, std::numbers::pi_v<float> / 2, SensorOffset{10, 2});
    EXPECT_NEAR(x1, -2.0f, 1e-5f);
    EXPECT_NEAR(y1, 10.0f, 1e-5f);
    const auto [x2, y2] = m.sensorFieldPosition(5, 6, 0, SensorOffset{10, 2});
    EXPECT_FLOAT_EQ(x2, 15.0f);
    EXPECT_FLOAT_EQ(y2, 8.0f);

    // Robot at (20, 70) facing +y: a sensor 10 cm ahead sits on the tape, one 10 cm to the left does not.
    const float up = std::numbers::pi_v<float> / 2;
    // The two sensors are at (20, 80), on the tape, and at (10, 70), which is 10 cm below its
    // start point.
    EXPECT_TRUE(m.sensorIsOnLine(20, 70, up, SensorOffset{10, 0}));
    EXPECT_FALSE(m.sensorIsOnLine(20, 70, up, SensorOffset{0, 10}));
    // Facing -y from (20, 50): 50 cm ahead is the bottom edge, 40 cm ahead is open table.
    EXPECT_TRUE(m.sensorIsOnWall(20, 50, -up, SensorOffset{50, 0}));  // (20, 0): bottom border
    // This sensor is at (20, 10), 10 cm above the bottom edge.
    EXPECT_FALSE(m.sensorIsOnWall(20, 50, -up, SensorOffset{40, 0}));
}

TEST(WorldMapTest, LoadFromDictFlipsYAndReplacesContent) {
    WorldMap m = mapOf(10, 10, {{L, 1, 1, 2, 2, 1}});
    // The flip uses the new height of 50 and not the old 10, so y = 0 becomes 50, and 20 and 40
    // become 30 and 10.
    m.loadFromDict(100, 50, {{"wall", 0, 0, 100, 0, 5}, {"line", 10, 20, 30, 40, 2}});
    EXPECT_EQ(m.widthCm, 100.0f);
    EXPECT_EQ(m.heightCm, 50.0f);
    EXPECT_EQ(describe(m.segments), (std::vector<SegTuple>{seg(W, 0, 50, 100, 50, 5), seg(L, 10, 30, 30, 10, 2)}));
}

TEST(WorldMapTest, LoadFromDictRejectsUnknownKindKeepingEarlierEntries) {
    // Kinds must match exactly: other case, a trailing space, an empty string and a mere beginning
    // of a valid word are rejected.
    for (const std::string bad : {"Wall", "LINE", "wall ", "", "curve", "wal"}) {
        SCOPED_TRACE("kind '" + bad + "'");
        WorldMap m = mapOf(10, 10, {{L, 1, 1, 2, 2, 1}});
        try {
            // The bad entry stands between two good ones, which shows that loading stops there:
            // the first is kept and the wall after it is not added.
            m.loadFromDict(100, 50, {{"line", 0, 10, 5, 10, 2}, {bad, 0, 0, 1, 1, 1}, {"wall", 0, 0, 1, 1, 1}});
            FAIL() << "no exception";
        } catch (const FtmapParseError& e) {
            EXPECT_STREQ(e.what(), "ftmap.lines.kind must be 'line' or 'wall'");
        }
        EXPECT_EQ(m.widthCm, 100.0f);
        EXPECT_EQ(m.heightCm, 50.0f);
        // The previous line is gone and the size is the new one, so a failed load does not restore
        // the old map. The kept entry has y = 50 - 10 = 40.
        EXPECT_EQ(describe(m.segments), std::vector<SegTuple>{seg(L, 0, 40, 5, 40, 2)});
    }
}

}  // namespace
