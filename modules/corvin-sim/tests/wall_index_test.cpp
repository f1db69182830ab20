// The simulator's own queries (grid, lists of nearby pieces, shortcuts around square
// roots) against the plain scans of the public collision functions: every answer must
// be the same to the bit, wherever the robot goes and however the lists move.
#include "../src/wall_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "corvin/map/world_map.hpp"
#include "corvin/sim/collision.hpp"

namespace {

using corvin::map::MapSegment;
using corvin::map::SegmentKind;
using corvin::map::WorldMap;
using corvin::sim::Pose2D;
using corvin::sim::RobotConfig;
namespace collision = corvin::sim::collision;

constexpr float kHalfPi = 1.5707964f;

std::uint32_t bitsOf(float v) {
    return std::bit_cast<std::uint32_t>(v);
}

// The practice table with a field of short walls around it, so that the lists of
// nearby pieces hold several pieces and move often.
WorldMap clutteredTable() {
    WorldMap map;
    map.loadFtmap(std::string(CORVIN_SOURCE_DIR) + "/maps/practice_table.ftmap");
    for (int row = 0; row < 6; ++row) {
        for (int col = 0; col < 12; ++col) {
            const float x = 10.0f + 20.0f * static_cast<float>(col);
            const float y = 8.0f + 20.0f * static_cast<float>(row);
            const bool upright = (row + col) % 2 == 0;
            map.segments.push_back(
                {SegmentKind::Wall, x, y, upright ? x + 0.5f : x + 6.0f, upright ? y + 6.0f : y + 0.5f, 1.0f});
        }
    }
    return map;
}

// Where a test's rays start: mostly short moves, so that a list of nearby pieces is kept
// and moved as a robot's is; now and then a jump across the table.
struct Wander {
    std::mt19937 gen;
    float x = 80.0f;
    float y = 30.0f;

    void next(int i) {
        std::uniform_real_distribution<float> along(-10.0f, 250.0f);
        std::uniform_real_distribution<float> across(-10.0f, 130.0f);
        std::uniform_real_distribution<float> step(-3.0f, 3.0f);
        if (i % 200 == 0) {
            x = along(gen);
            y = across(gen);
        } else {
            x += step(gen);
            y += step(gen);
        }
    }
};

TEST(HypotWithoutLibraryCall, MatchesStdHypotToTheBit) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const float edges[] = {0.0f,  -0.0f, 1e-45f, 1.17549435e-38f, 1e-20f, 0.5f,  1.0f,   3.0f, 4.0f,
                           1e19f, 3e38f, kInf,   -kInf,           kNaN,   -1.0f, 7.0e-7f};
    for (const float x : edges) {
        for (const float y : edges) {
            const float expected = std::hypot(x, y);
            const float got = collision::hypotOf(x, y);
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(got)) << x << ", " << y;
            } else {
                EXPECT_EQ(bitsOf(got), bitsOf(expected)) << x << ", " << y;
            }
        }
    }
    // Random bit patterns over every exponent, and ordinary magnitudes.
    std::mt19937 gen(7);
    for (int i = 0; i < 400000; ++i) {
        auto a = static_cast<std::uint32_t>(gen());
        auto b = static_cast<std::uint32_t>(gen());
        if (i % 2 == 1) {
            a = (a & 0x87ffffffu) | 0x38000000u;
            b = (b & 0x87ffffffu) | 0x38000000u;
        }
        const float x = std::bit_cast<float>(a);
        const float y = std::bit_cast<float>(b);
        const float expected = std::hypot(x, y);
        if (!std::isnan(expected)) {
            ASSERT_EQ(bitsOf(collision::hypotOf(x, y)), bitsOf(expected)) << x << ", " << y;
        }
    }
}

TEST(NearbyQueries, RaysFromEverywhereMatchTheScan) {
    const WorldMap map = clutteredTable();
    const collision::MapIndex index(map);
    const std::vector<MapSegment> walls = collision::buildCollisionWalls(map);
    collision::NearbyPieces nearby;
    Wander wander{std::mt19937(11)};
    std::uniform_real_distribution<float> heading(-4.0f, 4.0f);
    for (int i = 0; i < 40000; ++i) {
        wander.next(i);
        const float x = wander.x;
        const float y = wander.y;
        const float angle = heading(wander.gen);
        const float range = i % 3 == 0 ? 80.0f : 30.0f;
        const float expected = collision::raycastDistanceCm(x, y, angle, range, walls);
        const float got =
            collision::raycastDistanceCm(x, y, std::cos(angle), std::sin(angle), range, index.walls, nearby);
        ASSERT_EQ(bitsOf(got), bitsOf(expected)) << "ray " << i << " from " << x << ", " << y << " at " << angle;
    }
}

#if defined(__SSE2__)
// Four rays cast at once (as the distance sensors of one pose are), by either form of the
// box tests, against the plain scan of each ray: every lane to the bit. Besides rays from
// around one point in every direction, lanes that repeat one another, rays along the
// axes (parallel to most pieces), very short and very long rays, and rays aimed at the
// ends of pieces.
TEST(NearbyQueries, RaysInLanesMatchTheScan) {
    WorldMap map = clutteredTable();
    for (int i = 0; i < 6; ++i) {  // long and slanted
        const float y = 10.0f + 20.0f * static_cast<float>(i);
        map.segments.push_back({SegmentKind::Wall, 5.0f + 9.0f * static_cast<float>(i), y,
                                235.0f - 7.0f * static_cast<float>(i), 115.0f - y * 0.9f, i % 2 == 0 ? 0.0f : 1.5f});
    }
    const collision::MapIndex index(map);
    const std::vector<MapSegment> walls = collision::buildCollisionWalls(map);
    // Along a long piece the rounding of a ray's products exceeds the test for parallel
    // pieces, and the quotients are anybody's guess.
    std::vector<MapSegment> longWalls;
    for (const MapSegment& w : walls) {
        if (std::hypot(w.x2 - w.x1, w.y2 - w.y1) > 30.0f) {
            longWalls.push_back(w);
        }
    }
    ASSERT_FALSE(longWalls.empty());
    std::vector<collision::NearbyPieces::LaneMasks> forms{&collision::NearbyPieces::laneMasksSse};
    if (__builtin_cpu_supports("avx")) {
        forms.push_back(&collision::NearbyPieces::laneMasksAvx);
    }
    Wander wander{std::mt19937(23)};
    std::mt19937& gen = wander.gen;
    std::uniform_real_distribution<float> heading(-4.0f, 4.0f);
    std::uniform_real_distribution<float> offset(-9.0f, 9.0f);
    const float ranges[] = {80.0f, 30.0f, 0.5f, 150.0f, 5.0f};
    int together = 0;
    for (int i = 0; i < 20000; ++i) {
        wander.next(i);
        const float x = wander.x;
        const float y = wander.y;
        float rx[4];
        float ry[4];
        float angle[4];
        float range[4];
        for (int lane = 0; lane < 4; ++lane) {
            rx[lane] = x + offset(gen);
            ry[lane] = y + offset(gen);
            angle[lane] = heading(gen);
            range[lane] = ranges[(i + lane) % 5];
        }
        switch (i % 5) {
            case 1:  // lanes that repeat the first
                rx[2] = rx[3] = rx[0];
                ry[2] = ry[3] = ry[0];
                angle[2] = angle[3] = angle[0];
                range[2] = range[3] = range[0];
                break;
            case 2:  // along the axes
                for (int lane = 0; lane < 4; ++lane) {
                    angle[lane] = static_cast<float>(lane) * (kHalfPi);
                }
                break;
            case 3: {  // at the ends of a piece
                const MapSegment& w = walls[static_cast<std::size_t>(i) % walls.size()];
                angle[0] = std::atan2(w.y1 - ry[0], w.x1 - rx[0]);
                angle[1] = std::atan2(w.y2 - ry[1], w.x2 - rx[1]);
                range[0] = range[1] = 150.0f;
                break;
            }
            case 4: {  // from the line of a piece, away from it: the box test decides
                const MapSegment& w = longWalls[static_cast<std::size_t>(i / 5) % longWalls.size()];
                const float away = std::atan2(w.y2 - w.y1, w.x2 - w.x1);
                // The first lane crosses the piece, so that the others meet it too.
                rx[0] = (w.x1 + w.x2) / 2.0f + 5.0f * std::sin(away);
                ry[0] = (w.y1 + w.y2) / 2.0f - 5.0f * std::cos(away);
                angle[0] = away + kHalfPi;
                for (int lane = 1; lane < 4; ++lane) {
                    const float beyond = 3.0f + 7.0f * static_cast<float>(lane);
                    rx[lane] = w.x2 + beyond * std::cos(away);
                    ry[lane] = w.y2 + beyond * std::sin(away);
                    angle[lane] = away;
                    range[lane] = 150.0f;
                }
                break;
            }
            default:
                break;
        }
        // A long ray places the list's region around all four (around the whole table).
        collision::NearbyPieces nearby;
        collision::raycastDistanceCm(x, y, 1.0f, 0.0f, 400.0f, index.walls, nearby);
        float expected[4];
        for (int lane = 0; lane < 4; ++lane) {
            expected[lane] = collision::raycastDistanceCm(rx[lane], ry[lane], angle[lane], range[lane], walls);
        }
        for (const auto masks : forms) {
            const auto spread = [](const float* v) { return _mm_setr_ps(v[0], v[1], v[2], v[3]); };
            const float ca[4] = {std::cos(angle[0]), std::cos(angle[1]), std::cos(angle[2]), std::cos(angle[3])};
            const float sa[4] = {std::sin(angle[0]), std::sin(angle[1]), std::sin(angle[2]), std::sin(angle[3])};
            __m128 distance;
            if (!nearby.raycastLanes(spread(rx), spread(ry), spread(ca), spread(sa), spread(range), distance, masks)) {
                continue;  // a ray beyond the region: cast one at a time
            }
            ++together;
            float got[4];
            _mm_storeu_ps(got, distance);
            for (int lane = 0; lane < 4; ++lane) {
                ASSERT_EQ(bitsOf(got[lane]), bitsOf(expected[lane]))
                    << "group " << i << " lane " << lane << " from " << rx[lane] << ", " << ry[lane] << " at "
                    << angle[lane] << " range " << range[lane] << (masks == forms[0] ? " (SSE)" : " (AVX)");
            }
        }
    }
    // Nearly every group fits the region (so that the lanes were tested).
    EXPECT_GT(together, 19000 * static_cast<int>(forms.size()));
}
#endif

TEST(NearbyQueries, CollisionStepsMatchTheScan) {
    const WorldMap map = clutteredTable();
    const collision::MapIndex index(map);
    const std::vector<MapSegment> walls = collision::buildCollisionWalls(map);
    collision::NearbyPieces nearby;
    collision::HeadingTrig trig;
    std::vector<Pose2D> path;
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> move(-1.5f, 1.5f);
    std::uniform_real_distribution<float> turn(-0.2f, 0.2f);
    for (const float pivotX : {0.0f, -4.0f, 6.0f}) {
        RobotConfig config;
        config.widthCm = 12.0f;
        config.lengthCm = 16.0f;
        config.rotationCenterXCm = pivotX;
        Pose2D pose{80.0f, 30.0f, 0.3f};
        for (int i = 0; i < 8000; ++i) {
            // A drift that keeps pushing the robot into walls and along them.
            const Pose2D to{pose.x + move(gen) + (i / 500 % 2 == 0 ? 0.6f : -0.6f), pose.y + move(gen),
                            pose.theta + turn(gen)};
            std::optional<Pose2D> cutExpected;
            const std::vector<Pose2D> expected =
                collision::simulateSegmentQuietly(pose, to, config, walls, cutExpected);
            std::optional<Pose2D> cutGot;
            collision::simulateSegmentInto(pose, to, config, index.walls, nearby, trig, path, cutGot);
            ASSERT_EQ(path.size(), expected.size()) << "step " << i;
            for (std::size_t k = 0; k < path.size(); ++k) {
                ASSERT_EQ(bitsOf(path[k].x), bitsOf(expected[k].x)) << "step " << i;
                ASSERT_EQ(bitsOf(path[k].y), bitsOf(expected[k].y)) << "step " << i;
                ASSERT_EQ(bitsOf(path[k].theta), bitsOf(expected[k].theta)) << "step " << i;
            }
            ASSERT_EQ(cutGot.has_value(), cutExpected.has_value());
            if (!path.empty()) {
                pose = path.back();
            }
        }
    }
}

// The simulator's step as the tick takes it: the one-step form (SSE or AVX code) where it
// settles the move, the full leg where it does not, over the same lists.
using OneStepForm = bool (*)(Pose2D&, const Pose2D&, const RobotConfig&, const collision::WallIndex&,
                             collision::NearbyPieces&, collision::HeadingTrig&);

struct TickStep {
    explicit TickStep(OneStepForm form) : oneStep(form) {}

    OneStepForm oneStep;
    collision::NearbyPieces nearby;
    collision::HeadingTrig trig;
    std::vector<Pose2D> path;

    // Where the move from `pose` towards `to` ends, and whether the one-step form settled it.
    std::pair<Pose2D, bool> move(const Pose2D& pose, const Pose2D& to, const RobotConfig& config,
                                 const collision::WallIndex& walls) {
        Pose2D end = pose;
        if (oneStep(end, to, config, walls, nearby, trig)) {
            return {end, true};
        }
        EXPECT_EQ(bitsOf(end.x), bitsOf(pose.x));
        EXPECT_EQ(bitsOf(end.y), bitsOf(pose.y));
        EXPECT_EQ(bitsOf(end.theta), bitsOf(pose.theta));
        std::optional<Pose2D> cut;
        collision::simulateSegmentInto(pose, to, config, walls, nearby, trig, path, cut);
        return {path.empty() ? pose : path.back(), false};
    }
};

TEST(NearbyQueries, OneStepSegmentsEndWhereTheFullLegEnds) {
    // Moves of every kind from poses near walls and corners, with the pivot on and off the
    // outline's centre: short drifts that press into walls and slide along them, turns on
    // the spot, moves just inside and just beyond one step's 1 cm and 5 degrees, moves
    // below the epsilon, and targets that are huge or not finite. Each must end where the
    // full leg of the plain scan ends, to the bit; what the one-step form does not settle
    // must leave the pose as it was. Both forms of the code where the processor has them.
    const WorldMap map = clutteredTable();
    const collision::MapIndex index(map);
    const std::vector<MapSegment> walls = collision::buildCollisionWalls(map);
    constexpr float kMaxTurn = 0.08726647f;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    enum Kind { Drift, TurnOnTheSpot, AtTheLimits, BelowEpsilon, Outlandish, kKinds };
    const char* const kindNames[] = {"drift", "turn on the spot", "at the limits", "below epsilon", "outlandish"};
    int settled[kKinds] = {};
    int handedOn[kKinds] = {};
    int settledAgainstAWall = 0;
    std::vector<std::pair<OneStepForm, const char*>> forms{{&collision::simulateOneStepSegmentSse, "SSE"}};
    if (__builtin_cpu_supports("avx")) {
        forms.emplace_back(&collision::simulateOneStepSegmentAvx, "AVX");
    }
    struct Pivot {
        float x;
        float y;
    };
    for (const auto& [form, formName] : forms) {
        std::mt19937 gen(23);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        std::uniform_int_distribution<int> anyKind(0, kKinds - 1);
        for (const Pivot pivot : {Pivot{0.0f, 0.0f}, Pivot{-6.0f, 0.0f}, Pivot{5.0f, 3.0f}}) {
            RobotConfig config;
            config.widthCm = 12.0f;
            config.lengthCm = 16.0f;
            config.rotationCenterXCm = pivot.x;
            config.rotationCenterYCm = pivot.y;
            TickStep tick(form);
            Pose2D pose{80.0f, 30.0f, 0.3f};
            for (int i = 0; i < 8000; ++i) {
                if (i % 400 == 0) {
                    // Next to a corner of some wall piece, facing anywhere.
                    const MapSegment& w = walls[static_cast<std::size_t>(i / 400) * 7 % walls.size()];
                    pose = Pose2D{w.x1 + 9.0f * unit(gen), w.y1 + 9.0f * unit(gen), 3.1f * unit(gen)};
                }
                // A drift that keeps pushing the robot into walls and along them.
                const float pushX = i / 250 % 2 == 0 ? 0.5f : -0.5f;
                const float pushY = i / 170 % 2 == 0 ? 0.3f : -0.3f;
                const Kind kind = static_cast<Kind>(anyKind(gen));
                Pose2D to = pose;
                switch (kind) {
                    case Drift:
                        to = Pose2D{pose.x + pushX + 0.6f * unit(gen), pose.y + pushY + 0.6f * unit(gen),
                                    pose.theta + 0.1f * unit(gen)};
                        break;
                    case TurnOnTheSpot:
                        to.theta = pose.theta + 0.12f * unit(gen);
                        break;
                    case AtTheLimits: {
                        const float turns[] = {
                            kMaxTurn, -kMaxTurn, std::nextafter(kMaxTurn, 0.0f), -std::nextafter(kMaxTurn, 0.0f), 0.0f,
                            1e-6f,    -1.1e-6f};
                        const float lengths[] = {1.0f, std::nextafter(1.0f, 2.0f), std::nextafter(1.0f, 0.0f), 0.0f};
                        const float heading = 3.1f * unit(gen);
                        const float length = lengths[static_cast<std::size_t>(i) % 4];
                        to = Pose2D{pose.x + length * std::cos(heading), pose.y + length * std::sin(heading),
                                    pose.theta + turns[static_cast<std::size_t>(i) % 7]};
                        break;
                    }
                    case BelowEpsilon:
                        to = Pose2D{pose.x + 1e-6f * unit(gen), pose.y + 1e-6f * unit(gen),
                                    pose.theta + 1e-6f * unit(gen)};
                        break;
                    case Outlandish: {
                        const float odd[] = {kNaN, kInf, -kInf, 1e30f, -3e38f, 1e10f};
                        const float value = odd[static_cast<std::size_t>(i) % 6];
                        switch (i / 6 % 3) {
                            case 0:
                                to.x = value;
                                break;
                            case 1:
                                to.y = value;
                                break;
                            default:
                                to.theta = value;
                                break;
                        }
                        break;
                    }
                    default:
                        break;
                }
                std::optional<Pose2D> cut;
                const std::vector<Pose2D> expected = collision::simulateSegmentQuietly(pose, to, config, walls, cut);
                const Pose2D want = expected.empty() ? pose : expected.back();
                const auto [got, wasSettled] = tick.move(pose, to, config, index.walls);
                const std::string where = std::string(kindNames[kind]) + ", move " + std::to_string(i) + ", pivot " +
                                          std::to_string(pivot.x) + " " + std::to_string(pivot.y) + " (" + formName +
                                          ")";
                ASSERT_EQ(bitsOf(got.x), bitsOf(want.x)) << where;
                ASSERT_EQ(bitsOf(got.y), bitsOf(want.y)) << where;
                ASSERT_EQ(bitsOf(got.theta), bitsOf(want.theta)) << where;
                if (wasSettled) {
                    ++settled[kind];
                    // A settled move is one step: one pose at most, never cut short.
                    ASSERT_LE(expected.size(), 1u) << where;
                    ASSERT_FALSE(cut.has_value()) << where;
                    const bool pushedOut =
                        expected.size() == 1 && (bitsOf(want.x) != bitsOf(to.x) || bitsOf(want.y) != bitsOf(to.y));
                    settledAgainstAWall += pushedOut ? 1 : 0;
                } else {
                    ++handedOn[kind];
                }
                pose = got;
            }
        }
    }
    // Every kind of move reached the one-step form, and what it cannot settle went on:
    // moves beyond a step's limits and targets that are not finite.
    for (int kind = 0; kind < kKinds; ++kind) {
        SCOPED_TRACE(kindNames[kind]);
        EXPECT_GT(settled[kind], 0);
        if (kind == AtTheLimits || kind == Outlandish || kind == TurnOnTheSpot) {
            EXPECT_GT(handedOn[kind], 0);
        }
    }
    EXPECT_GT(settledAgainstAWall, 1000);
}

// The pieces a query over the list visits, in order, when the list keeps a free box.
std::vector<std::uint32_t> visitedOutsideFree(collision::NearbyPieces& nearby, const collision::WallIndex& index,
                                              const collision::Box& query) {
    const auto regionFor = [](const collision::Box& q) {
        constexpr float kMarginCm = 24.0f;
        return collision::Box{q.x0 - kMarginCm, q.y0 - kMarginCm, q.x1 + kMarginCm, q.y1 + kMarginCm};
    };
    std::vector<std::uint32_t> visited;
    nearby.forEachNearOutsideFree(index, query, regionFor, [&](std::uint32_t i, const collision::Piece&) {
        visited.push_back(i);
        return false;
    });
    return visited;
}

TEST(NearbyQueries, AFreeBoxMeetsNoPieceAndSkipsOnlyQueriesThatMeetNone) {
    // Small moves of a point near and far from walls, and queries that touch a piece's box
    // or the free box exactly (touching counts as meeting), over maps where the free box
    // can grow, and one with a piece that every query must visit.
    WorldMap withUnboundedPiece = clutteredTable();
    withUnboundedPiece.segments.push_back(
        {SegmentKind::Wall, 60.0f, 20.0f, std::numeric_limits<float>::infinity(), 20.0f, 0.0f});
    WorldMap frameOnly;
    frameOnly.widthCm = 240.0f;
    frameOnly.heightCm = 120.0f;
    struct Case {
        const char* name;
        WorldMap map;
        bool canGrow;
    };
    for (const Case& c : {Case{"cluttered", clutteredTable(), true}, Case{"unbounded piece", withUnboundedPiece, false},
                          Case{"frame only", frameOnly, true}}) {
        SCOPED_TRACE(c.name);
        const WorldMap& map = c.map;
        const collision::MapIndex index(map);
        std::vector<collision::Piece> pieces;
        for (const MapSegment& seg : collision::buildCollisionWalls(map)) {
            pieces.push_back(collision::preparePiece(seg));
        }
        collision::NearbyPieces nearby;
        std::mt19937 gen(17);
        std::uniform_real_distribution<float> along(-10.0f, 250.0f);
        std::uniform_real_distribution<float> across(-10.0f, 130.0f);
        std::uniform_real_distribution<float> step(-1.2f, 1.2f);
        std::uniform_int_distribution<std::size_t> anyPiece(0, pieces.size() - 1);
        float x = 80.0f;
        float y = 30.0f;
        int skipped = 0;
        for (int i = 0; i < 60000; ++i) {
            if (i % 500 == 0) {
                x = along(gen);
                y = across(gen);
            }
            const float nx = x + step(gen);
            const float ny = y + step(gen);
            collision::Box query = collision::boxAround(x, y, nx, ny, 0.0f);
            const collision::Box free = nearby.freeBox();
            const float width = query.x1 - query.x0;
            switch (i % 8) {
                case 5: {  // the query's right edge on a piece box's left edge
                    const collision::Box& box = pieces[anyPiece(gen)].box;
                    query = collision::Box{box.x0 - width, box.y0, box.x0, box.y0 + 0.5f};
                    break;
                }
                case 6: {  // the query's left edge on a piece box's right edge
                    const collision::Box& box = pieces[anyPiece(gen)].box;
                    query = collision::Box{box.x1, box.y1 - 0.5f, box.x1 + width, box.y1};
                    break;
                }
                case 7:  // inside the free box, up to its corner
                    if (!std::isnan(free.x0)) {
                        query = collision::Box{free.x1 - std::min(width, free.x1 - free.x0), free.y0, free.x1,
                                               free.y0 + std::min(width, free.y1 - free.y0)};
                    }
                    break;
                default:
                    x = nx;
                    y = ny;
                    break;
            }
            const bool inFree = collision::contains(nearby.freeBox(), query);
            std::vector<std::uint32_t> expected;
            index.walls.forEachNear(query, [&](std::uint32_t n, const collision::Piece&) {
                expected.push_back(n);
                return false;
            });
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(visitedOutsideFree(nearby, index.walls, query), expected) << "query " << i;
            skipped += inFree ? 1 : 0;
            const collision::Box grown = nearby.freeBox();
            if (std::isnan(grown.x0)) {
                continue;
            }
            for (const collision::Piece& piece : pieces) {
                ASSERT_FALSE(piece.everywhere) << "a free box beside a piece that every query visits";
                ASSERT_FALSE(collision::meets(piece.box, grown)) << "query " << i;
            }
        }
        if (c.canGrow) {
            EXPECT_GT(skipped, 10000);  // the free box did skip scans
        } else {
            EXPECT_EQ(skipped, 0);
        }
    }
}

TEST(NearbyQueries, ClearingTheListForgetsItsFreeBox) {
    // The list's free box belongs to the index it was grown on: after clear() a query on
    // another index, where a wall now runs through that box, must find the wall.
    WorldMap open;
    open.widthCm = 240.0f;
    open.heightCm = 120.0f;
    WorldMap walled = open;
    walled.segments.push_back({SegmentKind::Wall, 100.0f, 40.0f, 100.0f, 80.0f, 0.0f});
    const collision::MapIndex before(open);
    const collision::MapIndex after(walled);
    const collision::Box query = collision::boxAround(99.5f, 60.0f, 100.5f, 60.0f, 0.0f);
    collision::NearbyPieces nearby;
    EXPECT_TRUE(visitedOutsideFree(nearby, before.walls, query).empty());
    ASSERT_TRUE(collision::contains(nearby.freeBox(), query));
    nearby.clear();
    std::vector<std::uint32_t> expected;
    after.walls.forEachNear(query, [&](std::uint32_t n, const collision::Piece&) {
        expected.push_back(n);
        return false;
    });
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(visitedOutsideFree(nearby, after.walls, query), expected);
}

TEST(NearbyQueries, LineChecksMatchTheMap) {
    const WorldMap map = clutteredTable();
    const collision::MapIndex index(map);
    collision::NearbyPieces nearby;
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> step(-2.0f, 2.0f);
    float x = 60.0f;
    float y = 30.0f;
    int onLine = 0;
    for (int i = 0; i < 100000; ++i) {
        x = std::fmod(x + step(gen) + 250.0f, 250.0f) - 5.0f;
        y = std::fmod(y + step(gen) + 130.0f, 130.0f) - 5.0f;
        const bool expected = map.isOnLine(x, y);
        ASSERT_EQ(index.isOnLine(x, y, nearby), expected) << x << ", " << y;
        onLine += expected ? 1 : 0;
    }
    EXPECT_GT(onLine, 100);  // the walk crosses the tape often enough to mean something
}

}  // namespace
