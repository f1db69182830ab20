#include "corvin/sim/collision.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "wall_index.hpp"

namespace corvin::sim::collision {
namespace {

constexpr float kEpsilon = 1e-6f;
constexpr float kMaxStepCm = 1.0f;
constexpr float kMaxTurnRad = 0.08726647f;  // 5 degrees
constexpr int kMaxIterations = 4000;

float dot(Vec2 a, Vec2 b) {
    return a.x * b.x + a.y * b.y;
}
float length(Vec2 v) {
    return hypotOf(v.x, v.y);
}

// A stand-in for length(v) where only its side of kEpsilon matters: it falls on the
// same side (and is NaN where the length is). Where one component already tells, it
// needs no square root: the length is at least the larger magnitude and at most
// sqrt(2) times it.
float lengthAgainstEpsilon(Vec2 v) {
    const float ax = std::fabs(v.x);
    const float ay = std::fabs(v.y);
    const float larger = ax < ay ? ay : ax;
    if (!std::isnan(ax) && !std::isnan(ay) && (larger > kEpsilon || larger <= 0.5f * kEpsilon)) {
        return larger;
    }
    return length(v);
}

// The robot's rectangle at a pose: centre, forward and left axes, half sizes.
struct Outline {
    Vec2 pivot;  // the pose point
    Vec2 c;
    Vec2 f;
    Vec2 l;
    float hl;
    float hw;
};

// cs and sn are cos and sin of the pose's heading.
Outline outlineAt(const Pose2D& pose, float cs, float sn, const RobotConfig& config) {
    const float rcx = config.rotationCenterXCm;
    const float rcy = config.rotationCenterYCm;
    return Outline{{pose.x, pose.y},
                   {pose.x - rcx * cs - rcy * sn, pose.y - rcx * sn + rcy * cs},
                   {cs, sn},
                   {-sn, cs},
                   config.lengthCm * 0.5f,
                   config.widthCm * 0.5f};
}

Outline outlineAt(const Pose2D& pose, const RobotConfig& config) {
    return outlineAt(pose, std::cos(pose.theta), std::sin(pose.theta), config);
}

// Where the scans find their pieces: a caller's list, or a map's index through the
// robot's nearby pieces. Either visits every piece whose box meets the query.
struct ScanAll {
    const PieceList& pieces;

    template <typename Visit>
    void forEachNear(const Box& query, Visit&& visit) const {
        pieces.forEachNear(query, visit);
    }
    template <typename Visit>
    void forEachNearPosePoint(const Box& query, Visit&& visit) const {
        pieces.forEachNear(query, visit);
    }
    bool empty() const { return pieces.empty(); }
    static bool meetsNothing(const Box&) { return false; }
    Outline outline(const Pose2D& pose, const RobotConfig& config) const { return outlineAt(pose, config); }
};

struct ScanNearby {
    const WallIndex& index;
    NearbyPieces& nearby;
    HeadingTrig& trig;

    // The collision step asks about the outline and the pose point's moves; a region
    // larger by a few steps serves the steps of the next ticks too (collecting a list
    // costs far more than scanning a few more entries).
    static Box regionFor(const Box& query) {
        constexpr float kMarginCm = 24.0f;
        return Box{query.x0 - kMarginCm, query.y0 - kMarginCm, query.x1 + kMarginCm, query.y1 + kMarginCm};
    }

    template <typename Visit>
    void forEachNear(const Box& query, Visit&& visit) const {
        nearby.forEachNear(index, query, regionFor, visit);
    }
    // forEachNear for the pose point's moves, which are nearly always far from every
    // piece: the list keeps a free box for them.
    template <typename Visit>
    void forEachNearPosePoint(const Box& query, Visit&& visit) const {
        nearby.forEachNearOutsideFree(index, query, regionFor, visit);
    }
    bool empty() const { return index.empty(); }
    // Whether `query` lies in the list's free box (it meets no piece then).
    bool meetsNothing(const Box& query) const { return contains(nearby.freeBox(), query); }
    Outline outline(const Pose2D& pose, const RobotConfig& config) const {
        float cs = 0.0f;
        float sn = 0.0f;
        trig.of(pose.theta, cs, sn);
        return outlineAt(pose, cs, sn, config);
    }
};

// Projection half extent of the outline onto the unit axis `a`.
float extentAlong(const Outline& o, Vec2 a) {
    return o.hl * std::fabs(dot(a, o.f)) + o.hw * std::fabs(dot(a, o.l));
}

struct Overlap {
    Vec2 u;        // unit direction of the piece
    float d;       // signed distance of the centre from the piece's line, positive on its left
    float en;      // outline's half extent across the piece
    float endGap;  // shortest shift along the piece that would clear its nearer end
    bool left;     // the robot is on the piece's left: the side of its pose point

    // Unit normal of the piece towards the robot's side.
    Vec2 normal() const { return left ? Vec2{-u.y, u.x} : Vec2{u.y, -u.x}; }
    // How far the outline reaches through the piece's line, measured from the robot's side.
    float depth() const { return en - (left ? d : -d); }
};

// Separating-axis test on the piece's own two axes only.
std::optional<Overlap> overlapWith(const Piece& piece, const Outline& o) {
    const float len = piece.len;
    if (!(len > kEpsilon)) {
        return std::nullopt;
    }
    const Vec2 u{piece.ux, piece.uy};
    const Vec2 r{o.c.x - piece.seg.x1, o.c.y - piece.seg.y1};
    const float t = dot(r, u);
    const float eu = extentAlong(o, u);
    if (t + eu < 0.0f || t - eu > len) {
        return std::nullopt;
    }
    const float d = u.x * r.y - u.y * r.x;
    const float en = o.hl * std::fabs(dot(u, o.l)) + o.hw * std::fabs(dot(u, o.f));
    if (!(std::fabs(d) < en - kEpsilon)) {
        return std::nullopt;
    }
    // The robot's side is the side of its pose point, which never crosses a wall. The
    // outline's centre may lie beyond the piece when the pivot is off-centre and the robot
    // has turned (turning is never blocked); taking its side would push the robot out
    // through the wrong face and pin it there. With the pose point on the line itself,
    // the centre decides; with a centred pivot both agree.
    const float dp = u.x * (o.pivot.y - piece.seg.y1) - u.y * (o.pivot.x - piece.seg.x1);
    const bool left = std::fabs(dp) > kEpsilon ? dp > 0.0f : d >= 0.0f;
    return Overlap{u, d, en, std::min(t + eu, len - t + eu), left};
}

// crossesWall for a move whose box `near` may meet a piece.
template <typename Source>
bool crossesWallNear(Vec2 a, Vec2 b, const Box& near, const Source& walls) {
    const Vec2 m{b.x - a.x, b.y - a.y};
    bool crosses = false;
    walls.forEachNearPosePoint(near, [&](std::uint32_t, const Piece& piece) {
        const MapSegment& wall = piece.seg;
        const float sideA = piece.ex * (a.y - wall.y1) - piece.ey * (a.x - wall.x1);
        const float sideB = piece.ex * (b.y - wall.y1) - piece.ey * (b.x - wall.x1);
        const bool reaches = (sideA > 0.0f && sideB <= 0.0f) || (sideA < 0.0f && sideB >= 0.0f);
        if (!reaches) {
            return false;
        }
        // Where the move meets the piece's line must lie on the piece itself.
        const float sideP1 = m.x * (wall.y1 - a.y) - m.y * (wall.x1 - a.x);
        const float sideP2 = m.x * (wall.y2 - a.y) - m.y * (wall.x2 - a.x);
        crosses = (sideP1 <= 0.0f && sideP2 >= 0.0f) || (sideP1 >= 0.0f && sideP2 <= 0.0f);
        return crosses;
    });
    return crosses;
}

// Whether moving the pose point from a to b would carry it onto or across a wall piece.
// Most moves are far from every piece: they are settled here, without a call.
template <typename Source>
[[gnu::always_inline]] inline bool crossesWall(Vec2 a, Vec2 b, const Source& walls) {
    const Box near = boxAround(a.x, a.y, b.x, b.y, 0.0f);
    return !walls.meetsNothing(near) && crossesWallNear(a, b, near, walls);
}

// The box in which a piece can overlap the outline at all: the piece's own axes reach
// at most |hl| + |hw| from the outline's centre.
Box reachOf(const Outline& o) {
    const float reach = std::fabs(o.hl) + std::fabs(o.hw);
    return boxAround(o.c.x, o.c.y, o.c.x, o.c.y, reach);
}

// `moving`: the displacement is longer than kEpsilon (by lengthAgainstEpsilon), which
// the collision step has just found out for itself.
template <typename Source>
CollisionInfo findCollisionIn(const Pose2D& pose, const Vec2& displacement, bool moving, const RobotConfig& config,
                              const Source& walls) {
    const Outline o = walls.outline(pose, config);
    // The deepest piece so far, kept as loose values: a CollisionInfo assembled for every
    // better piece goes through memory in pieces of different sizes and is read back whole,
    // which stalls each time.
    const Piece* deepest = nullptr;
    std::uint32_t deepestNumber = 0;
    Vec2 deepestNormal{};
    Vec2 deepestDirection{};
    float deepestDepth = 0.0f;
    walls.forEachNear(reachOf(o), [&](std::uint32_t number, const Piece& piece) {
        const std::optional<Overlap> ov = overlapWith(piece, o);
        if (!ov) {
            return false;
        }
        const Vec2 normal = ov->normal();
        // Only pieces the motion drives into can stop it.
        if (moving && dot(displacement, normal) >= -kEpsilon) {
            return false;
        }
        const float depth = ov->depth();
        // An outline that only grazes the end of a piece is not pressed into it: pushing it
        // out across the piece would move it further than sliding off the end, and at a
        // wall's corner would throw it through the neighbouring face (or off the table).
        if (depth > ov->endGap) {
            return false;
        }
        // The deepest piece; of equally deep ones the first in the list.
        if (deepest == nullptr || deepestDepth < depth || (deepestDepth == depth && number < deepestNumber)) {
            deepest = &piece;
            deepestNumber = number;
            deepestNormal = normal;
            deepestDirection = ov->u;
            deepestDepth = depth;
        }
        return false;
    });
    if (deepest == nullptr) {
        return CollisionInfo{};
    }
    return CollisionInfo{deepest->seg, deepestNormal, deepestDirection, deepestDepth, true};
}

MapSegment piece(float x1, float y1, float x2, float y2) {
    return MapSegment{corvin::map::SegmentKind::Wall, x1, y1, x2, y2, 0.0f};
}

}  // namespace

std::vector<MapSegment> buildCollisionWalls(const WorldMap& map) {
    std::vector<MapSegment> walls;
    for (const MapSegment& seg : map.segments) {
        if (seg.kind != corvin::map::SegmentKind::Wall) {
            continue;
        }
        const float w = std::max(seg.widthCm, 0.0f);
        const Vec2 e{seg.x2 - seg.x1, seg.y2 - seg.y1};
        const float len = length(e);
        if (w < 0.01f || len <= kEpsilon) {
            walls.push_back(piece(seg.x1, seg.y1, seg.x2, seg.y2));
            continue;
        }
        const Vec2 u{e.x / len, e.y / len};
        const Vec2 n{-u.y, u.x};
        const float h = w * 0.5f;
        const Vec2 a{seg.x1 + h * n.x, seg.y1 + h * n.y};
        const Vec2 b{seg.x2 + h * n.x, seg.y2 + h * n.y};
        const Vec2 c{seg.x2 - h * n.x, seg.y2 - h * n.y};
        const Vec2 d{seg.x1 - h * n.x, seg.y1 - h * n.y};
        walls.push_back(piece(a.x, a.y, b.x, b.y));
        walls.push_back(piece(b.x, b.y, c.x, c.y));
        walls.push_back(piece(c.x, c.y, d.x, d.y));
        walls.push_back(piece(d.x, d.y, a.x, a.y));
    }
    if (map.widthCm > 0.0f && map.heightCm > 0.0f) {
        const float w = map.widthCm;
        const float h = map.heightCm;
        walls.push_back(piece(0.0f, 0.0f, w, 0.0f));
        walls.push_back(piece(w, 0.0f, w, h));
        walls.push_back(piece(w, h, 0.0f, h));
        walls.push_back(piece(0.0f, h, 0.0f, 0.0f));
    }
    return walls;
}

CollisionInfo findCollision(const Pose2D& pose, const Vec2& displacement, const RobotConfig& config,
                            const std::vector<MapSegment>& walls) {
    const PieceList pieces(walls);
    return findCollisionIn(pose, displacement, lengthAgainstEpsilon(displacement) > kEpsilon, config, ScanAll{pieces});
}

namespace {

// resolveAgainstWall with the outline at the pose already worked out.
Pose2D resolveOutline(const Pose2D& pose, const Outline& o, const CollisionInfo& info) {
    const Vec2 n = info.normal;
    const float dist = dot(Vec2{o.c.x - info.wall.x1, o.c.y - info.wall.y1}, n);
    const float extent = extentAlong(o, n);
    if (dist - extent >= 0.0f) {
        return pose;
    }
    const float push = extent - dist;
    return Pose2D{pose.x + push * n.x, pose.y + push * n.y, pose.theta};
}

}  // namespace

Pose2D resolveAgainstWall(const Pose2D& pose, const CollisionInfo& info, const RobotConfig& config) {
    return resolveOutline(pose, outlineAt(pose, config), info);
}

namespace {

// One leg of simulateSegment: the motion still to do, and where its poses go (a path
// that gathers them all, or LastPose).
template <typename Source, typename Out>
struct Leg {
    const RobotConfig& config;
    const Source& walls;
    Vec2 remaining;
    float turn;
    Pose2D p;
    Out& out;

    // Whether the leg has nothing left to do: the next step() would end it.
    bool over() const { return lengthAgainstEpsilon(remaining) <= kEpsilon && std::fabs(turn) <= kEpsilon; }

    // Takes one step of at most 1 cm and 5 degrees; false once the leg is over.
    bool step() {
        const float remainingProbe = lengthAgainstEpsilon(remaining);
        if (remainingProbe <= kEpsilon && std::fabs(turn) <= kEpsilon) {
            return false;
        }
        Vec2 s{0.0f, 0.0f};
        if (remainingProbe > kEpsilon) {
            const float remainingLen = length(remaining);
            const float stepLen = std::min(remainingLen, kMaxStepCm);
            s = Vec2{remaining.x / remainingLen * stepLen, remaining.y / remainingLen * stepLen};
        }
        float q = std::fabs(turn) < kMaxTurnRad ? turn : std::copysign(kMaxTurnRad, turn);
        if (std::fabs(turn) <= kEpsilon) {
            q = 0.0f;
        }
        const Pose2D k{p.x + s.x, p.y + s.y, wrapHeading(p.theta + q)};

        if (lengthAgainstEpsilon(s) <= kEpsilon) {
            // Turning in place is never blocked.
            turn -= q;
            p = k;
            out.push_back(k);
            return true;
        }
        const CollisionInfo info = findCollisionIn(k, s, true, config, walls);
        if (!info.hit) {
            if (crossesWall({p.x, p.y}, {k.x, k.y}, walls)) {
                return false;  // never through a wall, whatever the outline test missed
            }
            turn -= q;
            remaining = Vec2{remaining.x - s.x, remaining.y - s.y};
            p = k;
            out.push_back(k);
            return true;
        }
        return slideOrStop(info, k);
    }

    bool slideOrStop(const CollisionInfo& info, const Pose2D& k) {
        Pose2D q = resolveOutline(k, walls.outline(k, config), info);
        if (crossesWall({p.x, p.y}, {q.x, q.y}, walls)) {
            // Wedged: pushing out of this piece would throw the pose point through another
            // wall (a long robot turned across a gap narrower than itself). Keep only the
            // step's part along the piece; the slide below then lines the robot up with the
            // piece, which frees it. Stopping here instead would pin it for good.
            const float along = dot(Vec2{k.x - p.x, k.y - p.y}, info.direction);
            q = Pose2D{p.x + info.direction.x * along, p.y + info.direction.y * along, k.theta};
            if (crossesWall({p.x, p.y}, {q.x, q.y}, walls)) {
                return false;
            }
        }
        const Vec2 left{remaining.x - (q.x - p.x), remaining.y - (q.y - p.y)};
        Vec2 v = info.direction;
        float a = dot(left, v);
        if (a < 0.0f) {
            v = Vec2{-v.x, -v.y};
            a = -a;
        }
        const bool moved = std::fabs(q.x - p.x) > kEpsilon || std::fabs(q.y - p.y) > kEpsilon;
        if (a <= kEpsilon) {
            if (moved || std::fabs(wrapHeading(q.theta - p.theta)) > kEpsilon) {
                out.push_back(q);
            }
            return false;
        }
        // Slide: line up with the wall and keep only the motion along it.
        const float h = std::atan2(v.y, v.x);
        if (moved || std::fabs(wrapHeading(h - p.theta)) > kEpsilon) {
            out.push_back(Pose2D{q.x, q.y, h});
        }
        remaining = Vec2{v.x * a, v.y * a};
        turn = 0.0f;
        p = Pose2D{q.x, q.y, h};
        return true;
    }
};

// Runs the leg into `out`; `truncatedAt` is where the iteration limit cut it short.
template <typename Source>
void runLeg(const Pose2D& from, const Pose2D& to, const RobotConfig& config, const Source& walls,
            std::vector<Pose2D>& out, std::optional<Pose2D>& truncatedAt) {
    out.clear();
    truncatedAt.reset();
    // A non-finite pose would make every step non-finite (and never settle).
    if (!isFinite(from) || !isFinite(to)) {
        return;
    }
    Leg<Source, std::vector<Pose2D>> leg{
        config, walls, Vec2{to.x - from.x, to.y - from.y}, wrapHeading(to.theta - from.theta), from, out};
    for (int n = 1;; ++n) {
        const bool more = leg.step();
        if (n >= kMaxIterations) {
            truncatedAt = leg.p;
            return;
        }
        if (!more) {
            return;
        }
    }
}

// Where a leg of one step keeps its pose: the last one it reached.
struct LastPose {
    Pose2D pose;
    void push_back(const Pose2D& reached) { pose = reached; }
};

// runLeg for a leg that its first step ends, which is nearly every step of the simulator
// (a tick moves far less than a step's 1 cm and 5 degrees): that same step, then the
// same test that ends the leg, without the path and the loop around them. Moves `pose`
// to where the leg ends (leaves it where it is when it did not move) and returns true;
// returns false, with `pose` as it was, when the leg goes on beyond its first step (it
// is then run in full from the start; what the step left in the caches of `walls`
// changes no result). The turn and the move must be finite, so that both poses are: a
// turn of a step's limit or more takes several steps anyway.
template <typename Source>
bool runOneStepLeg(Pose2D& pose, const Pose2D& to, const RobotConfig& config, const Source& walls) {
    LastPose last{pose};
    Leg<Source, LastPose> leg{config, walls, Vec2{to.x - pose.x, to.y - pose.y}, wrapHeading(to.theta - pose.theta),
                              pose,   last};
    if (!(std::isfinite(leg.remaining.x) && std::isfinite(leg.remaining.y) && std::fabs(leg.turn) < kMaxTurnRad)) {
        return false;
    }
    if (leg.step() && !leg.over()) {
        return false;
    }
    pose = last.pose;
    return true;
}

// ca and sa are cos and sin of the ray's direction.
float raycastIn(float x, float y, float ca, float sa, float maxRangeCm, const PieceList& walls) {
    float best = maxRangeCm;
    walls.forEachNear(rayReach(x, y, ca, sa, maxRangeCm), [&](std::uint32_t, const Piece& piece) {
        best = nearerRayHit(best, x, y, ca, sa, piece.seg.x1, piece.seg.y1, piece.ex, piece.ey);
        return false;
    });
    return best;
}

}  // namespace

std::vector<Pose2D> simulateSegmentQuietly(const Pose2D& from, const Pose2D& to, const RobotConfig& config,
                                           const std::vector<MapSegment>& walls, std::optional<Pose2D>& truncatedAt) {
    std::vector<Pose2D> out;
    const PieceList pieces(walls);
    runLeg(from, to, config, ScanAll{pieces}, out, truncatedAt);
    return out;
}

void simulateSegmentInto(const Pose2D& from, const Pose2D& to, const RobotConfig& config, const WallIndex& walls,
                         NearbyPieces& nearby, HeadingTrig& trig, std::vector<Pose2D>& out,
                         std::optional<Pose2D>& truncatedAt) {
    runLeg(from, to, config, ScanNearby{walls, nearby, trig}, out, truncatedAt);
}

// Everything the step calls is inlined here: the step's own code, laid out for this one
// use, instead of calls into the full leg's. Compiled twice, for SSE and for AVX (whose
// three-operand instructions need no register copies: fewer instructions for the same
// operations; no fused multiply-add, which is a separate extension and never used).
[[gnu::flatten]] bool simulateOneStepSegmentSse(Pose2D& pose, const Pose2D& to, const RobotConfig& config,
                                                const WallIndex& walls, NearbyPieces& nearby, HeadingTrig& trig) {
    return runOneStepLeg(pose, to, config, ScanNearby{walls, nearby, trig});
}

[[gnu::flatten, CORVIN_SIM_TARGET_AVX]] bool simulateOneStepSegmentAvx(Pose2D& pose, const Pose2D& to,
                                                                       const RobotConfig& config,
                                                                       const WallIndex& walls, NearbyPieces& nearby,
                                                                       HeadingTrig& trig) {
    return runOneStepLeg(pose, to, config, ScanNearby{walls, nearby, trig});
}

float raycastDistanceCm(float x, float y, float cosA, float sinA, float maxRangeCm, const WallIndex& walls,
                        NearbyPieces& nearby) {
    return nearby.raycast(walls, x, y, cosA, sinA, maxRangeCm);
}

std::string iterationLimitReport(const Pose2D& where) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "[nimbat-sim] simulateSegment: hit iteration limit (%d); physics truncated at (%.1f, %.1f)\n",
                  kMaxIterations, static_cast<double>(where.x), static_cast<double>(where.y));
    return line;
}

std::vector<Pose2D> simulateSegment(const Pose2D& from, const Pose2D& to, const RobotConfig& config,
                                    const std::vector<MapSegment>& walls) {
    std::optional<Pose2D> truncatedAt;
    std::vector<Pose2D> path = simulateSegmentQuietly(from, to, config, walls, truncatedAt);
    if (truncatedAt) {
        std::fputs(iterationLimitReport(*truncatedAt).c_str(), stderr);
    }
    return path;
}

bool checkRobotCollision(const Pose2D& pose, const RobotConfig& config, const std::vector<MapSegment>& walls) {
    const Outline o = outlineAt(pose, config);
    bool overlaps = false;
    const PieceList pieces(walls);
    pieces.forEachNear(reachOf(o), [&](std::uint32_t, const Piece& piece) {
        overlaps = overlapWith(piece, o).has_value();
        return overlaps;
    });
    return overlaps;
}

float raycastDistanceCm(float x, float y, float angleRad, float maxRangeCm, const std::vector<MapSegment>& walls) {
    const PieceList pieces(walls);
    return raycastIn(x, y, std::cos(angleRad), std::sin(angleRad), maxRangeCm, pieces);
}

}  // namespace corvin::sim::collision
