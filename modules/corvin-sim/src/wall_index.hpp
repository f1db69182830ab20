// Wall pieces prepared for the collision tests and ray casts, a uniform grid over
// them so that a query looks only at the pieces near it, and short lists of the pieces
// around the robot that its next queries scan instead of the grid.
//
// Each piece carries what every test needs of it (direction, length, bounding box),
// worked out exactly as the tests would work it out themselves, and a query first
// drops the pieces whose bounding box misses its own. Both are conservative: a query
// over an index finds exactly what a scan of every piece finds (ties in findCollision
// go to the lower piece number in both). Not thread-safe to build; const use of a
// grid may be shared, a list of nearby pieces belongs to one user.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "corvin/map/world_map.hpp"
#include "corvin/sim/collision.hpp"
#include "corvin/sim/sim_world.hpp"

// Hot code is compiled a second time for AVX and chosen at run time where the processor
// has it. AVX is an x86 extension: elsewhere (the robot's ARM board) the second form is
// the first one again.
#if defined(__x86_64__) || defined(__i386__)
#define CORVIN_SIM_TARGET_AVX gnu::target("avx")
#else
#define CORVIN_SIM_TARGET_AVX
#endif

namespace corvin::sim::collision {

// Whether the processor has AVX (false on other processors than x86): the one check that
// chooses between the simulator's plain and AVX forms, whose results are the same.
bool processorHasAvx();

// An axis-aligned box, cm; a box with a NaN in it meets nothing.
struct Box {
    float x0;
    float y0;
    float x1;
    float y1;
};

inline bool meets(const Box& a, const Box& b) {
    return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

// Whether `inner` lies within `outer` (false when either holds a NaN).
inline bool contains(const Box& outer, const Box& inner) {
    return outer.x0 <= inner.x0 && inner.x1 <= outer.x1 && outer.y0 <= inner.y0 && inner.y1 <= outer.y1;
}

// A box around the segment a-b, grown by `margin` (and by a little more for rounding).
inline Box boxAround(float ax, float ay, float bx, float by, float margin) {
    // Rounding in the tests is far below this; it keeps a touching piece in.
    const float slack = margin + 1e-3f + 1e-5f * (std::fabs(ax) + std::fabs(ay) + std::fabs(bx) + std::fabs(by));
    return Box{std::min(ax, bx) - slack, std::min(ay, by) - slack, std::max(ax, bx) + slack, std::max(ay, by) + slack};
}

// The box a ray from (x, y) along the unit direction (ca, sa) sweeps up to `rangeCm`
// (everything when its end is not finite).
inline Box rayReach(float x, float y, float ca, float sa, float rangeCm) {
    const float endX = x + rangeCm * ca;
    const float endY = y + rangeCm * sa;
    constexpr float kAll = std::numeric_limits<float>::infinity();
    return std::isfinite(endX) && std::isfinite(endY) ? boxAround(x, y, endX, endY, 0.0f)
                                                      : Box{-kAll, -kAll, kAll, kAll};
}

// One piece's turn in a ray cast: the distance along the ray from (x, y) with direction
// (ca, sa) at which it crosses the piece from (startX, startY) along (alongX, alongY),
// when that lies within [0, best]; otherwise best. A piece parallel to the ray (or of no
// length) is not met. Without branches: which pieces a ray meets is hard to foresee.
inline float nearerRayHit(float best, float x, float y, float ca, float sa, float startX, float startY, float alongX,
                          float alongY) {
    constexpr float kParallel = 1e-6f;
    const float den = ca * alongY - sa * alongX;
    const float px = startX - x;
    const float py = startY - y;
    const float t = (px * alongY - py * alongX) / den;
    const float s = (px * sa - py * ca) / den;
    const bool meets = (std::fabs(den) >= kParallel) & (t >= 0.0f) & (t <= best) & (s >= 0.0f) & (s <= 1.0f);
    return meets ? t : best;
}

struct Piece {
    corvin::map::MapSegment seg;
    float ex;   // x2 - x1
    float ey;   // y2 - y1
    float len;  // hypot(ex, ey)
    float ux;   // ex / len, when len > 1e-6
    float uy;
    Box box;
    bool everywhere;  // a coordinate that is not finite: tested by every query
};

Piece preparePiece(const corvin::map::MapSegment& seg);

// A visitor is called as visit(pieceNumber, piece) and returns true to end the query.

// Every piece of a caller's list, in order.
class PieceList {
public:
    explicit PieceList(const std::vector<corvin::map::MapSegment>& walls);

    bool empty() const { return pieces_.empty(); }

    template <typename Visit>
    void forEachNear(const Box& query, Visit&& visit) const {
        for (std::uint32_t i = 0; i < pieces_.size(); ++i) {
            if ((pieces_[i].everywhere || meets(pieces_[i].box, query)) && visit(i, pieces_[i])) {
                return;
            }
        }
    }

private:
    std::vector<Piece> pieces_;
};

// The pieces of one map in a uniform grid of square cells; a piece is listed in every
// cell its box covers and visited once per query, in the first cell the query and the
// piece share.
class WallIndex {
public:
    explicit WallIndex(const std::vector<corvin::map::MapSegment>& walls);

    bool empty() const { return pieces_.empty(); }
    const Piece& piece(std::uint32_t number) const { return pieces_[number]; }

    template <typename Visit>
    void forEachNear(const Box& query, Visit&& visit) const {
        for (const std::uint32_t i : everywhere_) {
            if (visit(i, pieces_[i])) {
                return;
            }
        }
        if (cellStart_.empty()) {
            return;
        }
        const Cells q = cellsOf(query);
        for (int cy = q.y0; cy <= q.y1; ++cy) {
            for (int cx = q.x0; cx <= q.x1; ++cx) {
                const auto cell =
                    static_cast<std::size_t>(cy) * static_cast<std::size_t>(nx_) + static_cast<std::size_t>(cx);
                for (std::uint32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
                    const std::uint32_t i = cellItems_[k];
                    const Cells& own = pieceCells_[i];
                    if (cx != (own.x0 > q.x0 ? own.x0 : q.x0) || cy != (own.y0 > q.y0 ? own.y0 : q.y0)) {
                        continue;  // visited in an earlier cell of this query
                    }
                    if (meets(pieces_[i].box, query) && visit(i, pieces_[i])) {
                        return;
                    }
                }
            }
        }
    }

private:
    struct Cells {
        int x0;
        int y0;
        int x1;
        int y1;
    };

    Cells cellsOf(const Box& box) const {
        // Outside the grid clamps to its edge cells; NaN covers the whole grid (such a
        // query meets no finite piece anyway). No floor call: below 0 clamps, and
        // truncation is floor for what is left.
        const auto index = [this](float v, float origin, int n, int ifNaN) {
            const float c = (v - origin) * inverseCellSize_;
            if (c >= 0.0f) {
                return c < static_cast<float>(n) ? static_cast<int>(c) : n - 1;
            }
            return c < 0.0f ? 0 : ifNaN;
        };
        return Cells{index(box.x0, originX_, nx_, 0), index(box.y0, originY_, ny_, 0),
                     index(box.x1, originX_, nx_, nx_ - 1), index(box.y1, originY_, ny_, ny_ - 1)};
    }

    std::vector<Piece> pieces_;
    std::vector<Cells> pieceCells_;
    std::vector<std::uint32_t> everywhere_;
    float originX_ = 0.0f;
    float originY_ = 0.0f;
    float cellSize_ = 1.0f;
    float inverseCellSize_ = 1.0f;
    int nx_ = 0;
    int ny_ = 0;
    std::vector<std::uint32_t> cellStart_;  // nx * ny + 1 offsets into cellItems_
    std::vector<std::uint32_t> cellItems_;
};

// How many rays raycastLanes casts at once.
inline constexpr std::size_t kRayLanes = 4;

// The pieces of a WallIndex whose boxes meet one region, kept for the queries that
// follow: the robot's next steps and readings fall into the region it is in now, and
// scanning these few boxes is much cheaper than walking the grid cells each time. A
// query that reaches outside the region moves the region first (regionFor gives the
// new one), so the list always answers exactly what the grid answers.
class NearbyPieces {
public:
    // Forgets the region: the next query collects afresh (after the index changed).
    void clear() {
        region_ = kNowhere;
        free_ = kNoFreeBox;
    }

    // The visit of WallIndex::forEachNear (in ascending piece order), over the region
    // regionFor(query) when `query` leaves the present one. A query that is not finite
    // goes to the grid as it is.
    template <typename RegionFor, typename Visit>
    void forEachNear(const WallIndex& index, const Box& query, RegionFor&& regionFor, Visit&& visit) {
        if (!cover(index, query, regionFor)) {
            index.forEachNear(query, visit);
            return;
        }
        scanList(index, query, visit);
    }

    // forEachNear for a user whose queries mostly fall where no piece is (the collision
    // step in open table). The list keeps a box within its region that no entry's box
    // meets, grown from the last query that met none: a query inside that box meets no
    // piece either (`meets` and `contains` are plain comparisons, so this holds to the
    // bit), and its scan is skipped. The visits are the same: none.
    template <typename RegionFor, typename Visit>
    void forEachNearOutsideFree(const WallIndex& index, const Box& query, RegionFor&& regionFor, Visit&& visit) {
        if (contains(free_, query)) {
            return;
        }
        if (!cover(index, query, regionFor)) {
            index.forEachNear(query, visit);
            return;
        }
        if (!scanList(index, query, visit)) {
            growFree(query);
        }
    }

    // The box no entry meets (NaN while there is none: then it contains nothing).
    const Box& freeBox() const { return free_; }

    // The entries are tested a chunk at a time: the boxes of a whole chunk first, then
    // the pieces that meet, in one loop whose length is hard to foresee instead of one
    // per block. Bit j is set when the box of entry base + j meets `query`; base is a
    // multiple of kChunk.
    static constexpr std::size_t kChunk = 32;
    std::uint32_t chunkMask(std::size_t base, const Box& query) const {
        std::uint32_t chunk = 0;
        for (std::size_t block = 0; block < kChunk && base + block < numbers_.size(); block += kBlock) {
            chunk |= meetMask(base + block, query) << block;
        }
        return chunk;
    }

    // raycastDistanceCm over the index's pieces (ca and sa are the cos and sin of the
    // ray's direction). The region holds the ray whichever way it points, so that the
    // sensors of one robot, and the robot turning on the spot, keep it.
    float raycast(const WallIndex& index, float x, float y, float ca, float sa, float maxRangeCm);

#if defined(__SSE2__)
    // How a cast of lanes tests the boxes: bit j of meet[lane] is set when the box of
    // entry base + j meets reach[lane] (kRayLanes lanes), for the entries base .. end - 1
    // (at most one chunk of whole blocks). The same bits by SSE and, where the processor
    // has it, by AVX (eight boxes to a compare; the box tests are most of a ray's work);
    // laneMasks() is the one for this processor.
    using LaneMasks = void (*)(const NearbyPieces& list, std::size_t base, std::size_t end, const Box* reach,
                               std::uint32_t* meet);
    static void laneMasksSse(const NearbyPieces& list, std::size_t base, std::size_t end, const Box* reach,
                             std::uint32_t* meet);
    static void laneMasksAvx(const NearbyPieces& list, std::size_t base, std::size_t end, const Box* reach,
                             std::uint32_t* meet);
    static LaneMasks laneMasks();
    // Makes `form` the one laneMasks() names from now on, process-wide (for a test that
    // checks the other form's readings on a processor with AVX; the simulator's readings
    // are compiled in both forms and follow this choice).
    static void useLaneMasks(LaneMasks form);

    // raycast for up to kRayLanes rays at once, one per lane (lanes a caller does not
    // need repeat one it needs): each lane's distance is the bit-exact result of raycast
    // for it, from the same candidates in the same order by the same operations. False,
    // with nothing cast, when a ray's reach is not finite or leaves the region (such rays
    // go to raycast one at a time, which moves the region). `masks` names the form:
    // laneMasksSse, or laneMasksAvx for the whole cast compiled for AVX.
    bool raycastLanes(__m128 x, __m128 y, __m128 ca, __m128 sa, __m128 rangeCm, __m128& distance,
                      LaneMasks masks = laneMasks()) const;
#endif

    // MapIndex::isOnLine (over `lines`, the index this list was collected from) for the
    // points (x[l], y[l]) of lanes l < `lanes` (at most kRayLanes) at once, each with its
    // query box reach[l]: bit l is set when point l is on a line. -1, with nothing done,
    // when a box leaves the region (such points go to isOnLine one at a time, which moves
    // the region). Whether a point is on a line does not depend on the order of its
    // candidates, only on which they are: those of the scan.
    int onLines(const WallIndex& lines, const float* x, const float* y, const Box* reach, std::size_t lanes) const;

    // Moves the region to regionFor(query) when `query` leaves it; false when the query
    // is not finite or the new region would not hold it (such a query goes to the grid).
    template <typename RegionFor>
    bool cover(const WallIndex& index, const Box& query, RegionFor&& regionFor) {
        if (contains(region_, query)) {
            return true;
        }
        const Box region = regionFor(query);
        if (!(std::isfinite(query.x0) && std::isfinite(query.y0) && std::isfinite(query.x1) &&
              std::isfinite(query.y1) && contains(region, query))) {
            return false;
        }
        collect(index, region);
        return true;
    }

private:
    static constexpr Box kNowhere{1.0f, 1.0f, 0.0f, 0.0f};  // contains no box
    static constexpr Box kNoFreeBox{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};

    // Visits the entries whose boxes meet `query` (within the region); false when there
    // were none.
    template <typename Visit>
    bool scanList(const WallIndex& index, const Box& query, Visit&& visit) const {
        bool met = false;
        for (std::size_t base = 0; base < numbers_.size(); base += kChunk) {
            std::uint32_t mask = chunkMask(base, query);
            met |= mask != 0;
            for (; mask != 0; mask &= mask - 1) {
                const std::uint32_t i = numbers_[base + static_cast<std::size_t>(std::countr_zero(mask))];
                if (visit(i, index.piece(i))) {
                    return true;
                }
            }
        }
        return met;
    }
    // Makes the free box as large as the entries and the region allow around `query`,
    // which meets no entry's box.
    void growFree(const Box& query);
    // The boxes are tested a block at a time; the lists are padded to whole blocks with
    // boxes that meet nothing.
    static constexpr std::size_t kBlock = 8;

    void collect(const WallIndex& index, const Box& region);
#if defined(__SSE2__)
    // raycastLanes with the box tests of `Masks` inline, and in its AVX form.
    template <LaneMasks Masks>
    bool castLanes(__m128 x, __m128 y, __m128 ca, __m128 sa, __m128 rangeCm, __m128& distance) const;
    bool castLanesSse(__m128 x, __m128 y, __m128 ca, __m128 sa, __m128 rangeCm, __m128& distance) const;
    bool raycastLanesAvx(__m128 x, __m128 y, __m128 ca, __m128 sa, __m128 rangeCm, __m128& distance) const;
#endif
    // Bit j is set when the box of entry base + j meets `query`.
    std::uint32_t meetMask(std::size_t base, const Box& query) const;

    // The piece of list entry `entry` in a ray cast.
    float rayHit(std::size_t entry, float best, float x, float y, float ca, float sa) const {
        return nearerRayHit(best, x, y, ca, sa, startX_[entry], startY_[entry], alongX_[entry], alongY_[entry]);
    }

    Box region_ = kNowhere;
    Box free_ = kNoFreeBox;               // within region_, meets no entry's box
    std::vector<std::uint32_t> numbers_;  // piece numbers, ascending; padding repeats the last
    // The pieces' boxes, one array per side; an unbounded box for a piece tested everywhere.
    std::vector<float> x0_;
    std::vector<float> y0_;
    std::vector<float> x1_;
    std::vector<float> y1_;
    // What a ray cast needs of each entry's piece, beside its box, so that a candidate
    // takes no detour through the piece number: the start (seg.x1, seg.y1) and the
    // direction (ex, ey). Padding is a piece of no length.
    std::vector<float> startX_;
    std::vector<float> startY_;
    std::vector<float> alongX_;
    std::vector<float> alongY_;
};

inline std::uint32_t NearbyPieces::meetMask(std::size_t base, const Box& query) const {
    const float* x0 = x0_.data() + base;
    const float* y0 = y0_.data() + base;
    const float* x1 = x1_.data() + base;
    const float* y1 = y1_.data() + base;
#if defined(__SSE2__)
    const __m128 qx0 = _mm_set1_ps(query.x0);
    const __m128 qy0 = _mm_set1_ps(query.y0);
    const __m128 qx1 = _mm_set1_ps(query.x1);
    const __m128 qy1 = _mm_set1_ps(query.y1);
    std::uint32_t mask = 0;
    for (std::size_t half = 0; half < kBlock; half += 4) {
        const __m128 meet = _mm_and_ps(
            _mm_and_ps(_mm_cmple_ps(_mm_loadu_ps(x0 + half), qx1), _mm_cmple_ps(qx0, _mm_loadu_ps(x1 + half))),
            _mm_and_ps(_mm_cmple_ps(_mm_loadu_ps(y0 + half), qy1), _mm_cmple_ps(qy0, _mm_loadu_ps(y1 + half))));
        mask |= static_cast<std::uint32_t>(_mm_movemask_ps(meet)) << half;
    }
    return mask;
#else
    std::uint32_t mask = 0;
    for (std::size_t j = 0; j < kBlock; ++j) {
        const bool meet = x0[j] <= query.x1 && query.x0 <= x1[j] && y0[j] <= query.y1 && query.y0 <= y1[j];
        mask |= static_cast<std::uint32_t>(meet) << j;
    }
    return mask;
#endif
}

inline int NearbyPieces::onLines(const WallIndex& lines, const float* x, const float* y, const Box* reach,
                                 std::size_t lanes) const {
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        if (!contains(region_, reach[lane])) {
            return -1;
        }
    }
    const std::uint32_t all = (1u << lanes) - 1;
    std::uint32_t on = 0;
    for (std::size_t base = 0; base < numbers_.size() && on != all; base += kBlock) {
        std::array<std::uint32_t, kRayLanes> meet{};
        std::uint32_t any = 0;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            meet[lane] = meetMask(base, reach[lane]);
            any |= meet[lane];
        }
        for (; any != 0; any &= any - 1) {
            const int bit = std::countr_zero(any);
            const Piece& line = lines.piece(numbers_[base + static_cast<std::size_t>(bit)]);
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                if ((meet[lane] >> bit & (~on >> lane) & 1u) != 0 &&
                    corvin::map::isWithinLine(line.seg, x[lane], y[lane])) {
                    on |= 1u << lane;
                }
            }
        }
    }
    return static_cast<int>(on);
}

inline float NearbyPieces::raycast(const WallIndex& index, float x, float y, float ca, float sa, float maxRangeCm) {
    // A sensor that sees very far goes to the grid every time (NaN: a region that holds
    // nothing).
    const auto regionFor = [&](const Box&) {
        constexpr float kMarginCm = 40.0f;
        constexpr float kFarthestCm = 1000.0f;
        if (!(maxRangeCm <= kFarthestCm)) {
            constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
            return Box{kNaN, kNaN, kNaN, kNaN};
        }
        return boxAround(x, y, x, y, maxRangeCm + kMarginCm);
    };
    float best = maxRangeCm;
    const Box reach = rayReach(x, y, ca, sa, maxRangeCm);
    if (!cover(index, reach, regionFor)) {
        index.forEachNear(reach, [&](std::uint32_t, const Piece& piece) {
            best = nearerRayHit(best, x, y, ca, sa, piece.seg.x1, piece.seg.y1, piece.ex, piece.ey);
            return false;
        });
        return best;
    }
    for (std::size_t base = 0; base < numbers_.size(); base += kChunk) {
        for (std::uint32_t mask = chunkMask(base, reach); mask != 0; mask &= mask - 1) {
            best = rayHit(base + static_cast<std::size_t>(std::countr_zero(mask)), best, x, y, ca, sa);
        }
    }
    return best;
}

// What the simulation indexes of its map: the collision pieces of its walls, and its
// lines with the largest distance at which a point can still be on one of them.
struct MapIndex {
    explicit MapIndex(const corvin::map::WorldMap& map);

    WallIndex walls;
    WallIndex lines;
    float lineReach = 0.0f;

    // Exactly map.isOnLine(x, y); the second form keeps the lines near (x, y) in `nearby`.
    bool isOnLine(float x, float y) const;
    bool isOnLine(float x, float y, NearbyPieces& nearby) const;
};

inline bool MapIndex::isOnLine(float x, float y, NearbyPieces& nearby) const {
    // Line sensors sit close together on the robot: a region larger than one sensor's
    // reach serves both of them for the next few decimetres of travel.
    const auto regionFor = [](const Box& query) {
        constexpr float kMarginCm = 30.0f;
        return Box{query.x0 - kMarginCm, query.y0 - kMarginCm, query.x1 + kMarginCm, query.y1 + kMarginCm};
    };
    bool on = false;
    nearby.forEachNear(lines, boxAround(x, y, x, y, lineReach), regionFor, [&](std::uint32_t, const Piece& line) {
        on = corvin::map::isWithinLine(line.seg, x, y);
        return on;
    });
    return on;
}

// Four 32-bit words compared at once: the bits of the inputs a kept reading was made
// from. Two neighbouring floats (or one pointer) are one half.
#if defined(__SSE2__)
using Words4 = __m128i;
inline Words4 halvesOf(const void* low, const void* high) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(static_cast<const __m128i*>(low)),
                              _mm_loadl_epi64(static_cast<const __m128i*>(high)));
}
inline Words4 halvesOf(const void* low, std::uint64_t high) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(static_cast<const __m128i*>(low)),
                              _mm_cvtsi64_si128(static_cast<long long>(high)));
}
inline Words4 halvesOf(std::uint64_t low, std::uint64_t high) {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}
// Bit mask of the words that are equal in a and b.
inline Words4 sameWords(Words4 a, Words4 b) {
    return _mm_cmpeq_epi32(a, b);
}
inline Words4 bothSame(Words4 a, Words4 b) {
    return _mm_and_si128(a, b);
}
inline bool allSame(Words4 same) {
    return _mm_movemask_epi8(same) == 0xffff;
}
#else
struct Words4 {
    std::uint64_t low;
    std::uint64_t high;
};
inline Words4 halvesOf(const void* low, const void* high) {
    Words4 w;
    std::memcpy(&w.low, low, sizeof w.low);
    std::memcpy(&w.high, high, sizeof w.high);
    return w;
}
inline Words4 halvesOf(const void* low, std::uint64_t high) {
    Words4 w{0, high};
    std::memcpy(&w.low, low, sizeof w.low);
    return w;
}
inline Words4 halvesOf(std::uint64_t low, std::uint64_t high) {
    return Words4{low, high};
}
inline Words4 sameWords(Words4 a, Words4 b) {
    return Words4{~(a.low ^ b.low), ~(a.high ^ b.high)};
}
inline Words4 bothSame(Words4 a, Words4 b) {
    return Words4{a.low & b.low, a.high & b.high};
}
inline bool allSame(Words4 same) {
    return (same.low & same.high) == ~std::uint64_t{0};
}
#endif

// The readings of the pose read last, made together at the pose's first reading and
// handed out by the readings that follow, and the plan of which sensors to read together
// at the next pose: those read at this one (a polling program reads them all again).
//
// A caller may change the pose, the geometry, the sensors and the map directly between
// two readings, so a kept reading counts only while every input it was made from is
// still the same to the bit: the map's walls and size as indexed, the pose, the rotation
// centre, and the sensor's kind and mount. Whoever replaces the index clears this too
// (NearbyCache::forget), so an unchanged map means the index the readings were made over.
class PoseReadings {
public:
    // Sensors of one kind planned at most (the distance sensors in casts of kRayLanes).
    static constexpr std::size_t kPerKind = 8;
    static constexpr std::uint8_t kLineSensor = 0;
    static constexpr std::uint8_t kDistanceSensor = 1;

    // What find() returns when no reading is kept for the sensor: it is not planned, it
    // has changed since the reading at the kept pose, or the pose (or map) is another.
    static constexpr int kNotPlanned = -1;
    static constexpr int kSensorChanged = -2;
    static constexpr int kOtherPose = -3;

    // The reading kept for `port` whose sensor is now `kind` with `mount`, or why none is.
    int find(std::uint8_t port, std::uint8_t kind, const SensorMount& mount, const Pose2D& pose,
             const RobotConfig& config, const corvin::map::WorldMap& map) {
        const std::uint8_t at = slotOf_[port];
        if (at == kNone) {
            return kNotPlanned;
        }
        Planned& planned = planned_[at];
        // All in one compare: they hold together, or the reading is made afresh.
        const Words4 shared =
            bothSame(bothSame(sameWords(sharedPose(pose, config), pose_), sameWords(sharedMap(map), map_)),
                     sameWords(sharedTable(map, pose), table_));
        if (!allSame(bothSame(shared, sameWords(mountBits(mount), planned.mount))) || kind != planned.kind) {
            return allSame(shared) ? kSensorChanged : kOtherPose;
        }
        read_ |= 1u << at;
        return planned.reading;
    }

    // Whether the readings kept are of `pose` with `config` on `map` (whatever the sensors).
    bool at(const Pose2D& pose, const RobotConfig& config, const corvin::map::WorldMap& map) const {
        return allSame(bothSame(bothSame(sameWords(sharedPose(pose, config), pose_), sameWords(sharedMap(map), map_)),
                                sameWords(sharedTable(map, pose), table_)));
    }
    // The readings that follow are of `pose` with `config` on `map`; none is read yet. A
    // table whose size is not a number is indexed afresh at every reading (the index's
    // check compares sizes as numbers), so no reading of it is kept.
    void moveTo(const Pose2D& pose, const RobotConfig& config, const corvin::map::WorldMap& map) {
        pose_ = sharedPose(pose, config);
        map_ = sharedMap(map);
        table_ = std::isnan(map.widthCm) || std::isnan(map.heightCm) ? kNoPose() : sharedTable(map, pose);
        read_ = 0;
    }

    // Whether `port` is planned as `kind` with `mount`, and every planned sensor was read at
    // the pose before: then the plan stands for the next pose.
    bool planStands(std::uint8_t port, std::uint8_t kind, const SensorMount& mount) const {
        const std::uint8_t at = slotOf_[port];
        return at != kNone && read_ == plannedSlots_ && planned_[at].kind == kind &&
               allSame(sameWords(mountBits(mount), planned_[at].mount));
    }
    // Calls visit(port) for each planned sensor read at the kept pose.
    template <typename Visit>
    void forEachRead(Visit&& visit) const {
        for (std::size_t at = 0; at < kSlots; ++at) {
            if ((read_ >> at & 1u) != 0) {
                visit(planned_[at].port);
            }
        }
    }
    // Forgets the plan (the kept pose stays).
    void clearPlan() {
        for (std::size_t at = 0; at < kSlots; ++at) {
            if ((plannedSlots_ >> at & 1u) != 0) {
                slotOf_[planned_[at].port] = kNone;
            }
        }
        plannedSlots_ = 0;
        read_ = 0;
        count_ = {0, 0};
    }
    // Plans `port` (not planned yet) as `kind` (line or distance) with `mount` and
    // `reading`, marked read or not; false when the kind has no room left.
    bool plan(std::uint8_t port, std::uint8_t kind, const SensorMount& mount, std::uint16_t reading, bool read) {
        return plan(Planned{mountBits(mount), kind, port, reading},
                    Mount{mount.xCm, mount.yCm, mount.headingRad, mount.maxRangeCm}, read);
    }
    // Replaces the reading of a pose read before with `reading` of `port`'s sensor, now
    // `kind` with `mount`: planned afresh (the others keep their readings), marked read.
    void replace(std::uint8_t port, std::uint8_t kind, const SensorMount& mount, std::uint16_t reading);

    // The planned sensors of `kind`: how many, where on the robot (slots first .. first +
    // count; arrays padded to whole casts), and each one's reading.
    std::size_t count(std::uint8_t kind) const { return count_[kind]; }
    static std::size_t first(std::uint8_t kind) { return kind * kPerKind; }
    const float* x() const { return x_.data(); }
    const float* y() const { return y_.data(); }
    const float* heading() const { return heading_.data(); }
    const float* range() const { return range_.data(); }
    void setReading(std::size_t at, std::uint16_t reading) { planned_[at].reading = reading; }
    // The reading of a planned `port` (-1 when it is not planned), marked read.
    int readingOf(std::uint8_t port) {
        const std::uint8_t at = slotOf_[port];
        if (at == kNone) {
            return -1;
        }
        read_ |= 1u << at;
        return planned_[at].reading;
    }

    void clear() {
        clearPlan();
        pose_ = halvesOf(std::uint64_t{0}, std::uint64_t{0});
        map_ = halvesOf(std::uint64_t{0}, std::uint64_t{0});
        table_ = kNoPose();
    }

private:
    static constexpr std::size_t kSlots = 2 * kPerKind;
    static constexpr std::uint8_t kNone = 0xff;

    // The inputs that the sensors of one pose share, as compared: pose x, y and rotation
    // centre x, y; where the map's walls lie; the table's size and the heading (the last
    // lane all ones while no pose is kept, which no pose matches).
    static Words4 sharedPose(const Pose2D& pose, const RobotConfig& config) {
        return halvesOf(&pose.x, &config.rotationCenterXCm);
    }
    static Words4 sharedMap(const corvin::map::WorldMap& map) {
        const corvin::map::MapSegment* begin = map.segments.data();
        return halvesOf(reinterpret_cast<std::uintptr_t>(begin),
                        reinterpret_cast<std::uintptr_t>(begin + map.segments.size()));
    }
    static Words4 sharedTable(const corvin::map::WorldMap& map, const Pose2D& pose) {
        return halvesOf(&map.widthCm, std::uint64_t{std::bit_cast<std::uint32_t>(pose.theta)});
    }
    static Words4 kNoPose() { return halvesOf(~std::uint64_t{0}, ~std::uint64_t{0}); }
    // A sensor's own inputs: x, y on the robot, heading, range.
    static Words4 mountBits(const SensorMount& mount) { return halvesOf(&mount.xCm, &mount.headingRad); }

    struct Planned {
        Words4 mount;
        std::uint8_t kind;
        std::uint8_t port;
        std::uint16_t reading;
    };
    struct Mount {
        float x;
        float y;
        float heading;
        float range;
    };
    bool plan(const Planned& planned, const Mount& mount, bool read);

    Words4 pose_ = halvesOf(std::uint64_t{0}, std::uint64_t{0});
    Words4 map_ = halvesOf(std::uint64_t{0}, std::uint64_t{0});
    Words4 table_ = kNoPose();
    std::uint32_t plannedSlots_ = 0;  // bit per slot
    std::uint32_t read_ = 0;          // bit per slot read at the kept pose
    std::array<std::size_t, 2> count_{};
    std::array<Planned, kSlots> planned_{};
    alignas(16) std::array<float, kSlots> x_{};
    alignas(16) std::array<float, kSlots> y_{};
    alignas(16) std::array<float, kSlots> heading_{};
    alignas(16) std::array<float, kSlots> range_{};
    std::array<std::uint8_t, 256> slotOf_ = [] {
        std::array<std::uint8_t, 256> none{};
        none.fill(kNone);
        return none;
    }();
};

// The lists of nearby pieces that one simulation keeps for its queries, each for the
// index it was collected from.
struct NearbyCache {
    const MapIndex* index = nullptr;
    NearbyPieces collision;  // the collision step: outline and pose-point moves
    NearbyPieces rays;       // the distance sensors
    NearbyPieces lines;      // the line sensors
    PoseReadings readings;   // the readings of the pose read last

    // Empties the lists unless they were collected from `current`. A new index may take
    // the place of a freed one: whoever replaces the index calls forget().
    void follow(const MapIndex& current) {
        if (index != &current) {
            forget();
            index = &current;
        }
    }
    void forget() {
        index = nullptr;
        collision.clear();
        rays.clear();
        lines.clear();
        readings.clear();
    }
};

// cos and sin of the last heading asked for, so that the Euler step, the outline of the
// collision step and the sensors of one pose share a single evaluation.
class HeadingTrig {
public:
    void of(float theta, float& cs, float& sn) {
        if (!known_ || std::bit_cast<std::uint32_t>(theta) != bits_) {
            known_ = true;
            bits_ = std::bit_cast<std::uint32_t>(theta);
            cos_ = std::cos(theta);
            sin_ = std::sin(theta);
        }
        cs = cos_;
        sn = sin_;
    }

private:
    bool known_ = false;
    std::uint32_t bits_ = 0;
    float cos_ = 0.0f;
    float sin_ = 0.0f;
};

// Everything a simulation keeps between its queries.
struct QueryScratch {
    HeadingTrig trig;
    NearbyCache nearby;
};

// wrapAngle, inline for the simulator's own steps.
inline float wrapHeading(float angleRad) {
    // Nearly every heading is in range already: one comparison returns it as the rounds
    // below would (NaN fails it).
    if (std::fabs(angleRad) <= kPi) {
        return angleRad;
    }
    // Beyond this the stepwise reduction would take many rounds; reduce in one go instead.
    constexpr float kStepwiseWrapLimit = 64.0f * kTwoPi;
    if (!std::isfinite(angleRad)) {
        return angleRad;
    }
    if (std::fabs(angleRad) > kStepwiseWrapLimit) {
        angleRad = std::remainder(angleRad, kTwoPi);
    }
    if (angleRad > kPi) {
        while (angleRad > kPi) {
            angleRad -= kTwoPi;
        }
    } else {
        while (angleRad < -kPi) {
            angleRad += kTwoPi;
        }
    }
    return angleRad;
}

// roundToIntSaturated, inline for the simulator's own readings.
inline int roundHalfAwaySaturated(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    // INT_MAX is not representable as float; 2^31 is, and anything at or above it
    // saturates. Below 2^31 no float rounds up to it (the float below it is 2^31 - 128).
    constexpr float kTwo31 = 2147483648.0f;
    if (value >= kTwo31) {
        return std::numeric_limits<int>::max();
    }
    if (value < -kTwo31) {
        return std::numeric_limits<int>::min();
    }
    // Halves away from zero, as std::round, without the library call: the truncated
    // value and the fraction left over are both exact in float. No branches: the
    // fraction is anybody's guess.
    const int whole = static_cast<int>(value);
    const float fraction = value - static_cast<float>(whole);
    return whole + static_cast<int>(fraction >= 0.5f) - static_cast<int>(fraction <= -0.5f);
}

// The exact value of std::hypot for two floats, without the library call: the product
// of two floats is exact in double, so the sum, the square root and the narrowing
// round as the library does. Non-finite arguments go to the library.
inline float hypotOf(float x, float y) {
    if (std::isfinite(x) && std::isfinite(y)) {
        return static_cast<float>(std::sqrt(static_cast<double>(x) * static_cast<double>(x) +
                                            static_cast<double>(y) * static_cast<double>(y)));
    }
    return std::hypot(x, y);
}

// The collision step and the ray cast over an index (see collision.hpp for what they
// do), with the robot's nearby pieces. The step gathers its poses into `out` (cleared
// first), so that a caller that steps often can keep one buffer.
void simulateSegmentInto(const Pose2D& from, const Pose2D& to, const RobotConfig& config, const WallIndex& walls,
                         NearbyPieces& nearby, HeadingTrig& trig, std::vector<Pose2D>& out,
                         std::optional<Pose2D>& truncatedAt);
// simulateSegmentInto for a move that its first step of 1 cm and 5 degrees ends, as nearly
// every tick's does: moves `pose` to the last pose that simulateSegmentInto would give
// (leaves it when that gives none) and returns true. Returns false, and leaves `pose`,
// when the move takes more than that step or either pose is not finite; the move is then
// simulateSegmentInto's to make. In SSE code, and in AVX code for a processor that has
// AVX: the same operations, the same results to the bit.
bool simulateOneStepSegmentSse(Pose2D& pose, const Pose2D& to, const RobotConfig& config, const WallIndex& walls,
                               NearbyPieces& nearby, HeadingTrig& trig);
bool simulateOneStepSegmentAvx(Pose2D& pose, const Pose2D& to, const RobotConfig& config, const WallIndex& walls,
                               NearbyPieces& nearby, HeadingTrig& trig);
float raycastDistanceCm(float x, float y, float cosA, float sinA, float maxRangeCm, const WallIndex& walls,
                        NearbyPieces& nearby);

}  // namespace corvin::sim::collision
