/*
 * Prepares wall pieces, lays a uniform grid over them, and answers collision and ray queries from
 * a short list copied out of that grid. preparePiece feeds the grid; NearbyPieces::collect then
 * flattens the pieces that meet a region into parallel arrays, which growFree and the four-lane
 * casts scan without returning to the grid. The cast exists in an SSE and an AVX form, picked
 * through one process-wide pointer. PoseReadings packs sensors into slots by kind so that they can
 * be cast together. A collected list describes the index it came from, so it must be cleared when
 * that index is replaced.
 */
#include "wall_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace corvin::sim::collision {

namespace {

// At or below this length a piece gets no unit direction: ux and uy keep their zeros.
constexpr float kEpsilon = 1e-6f;
// Cells per piece on average, and the bounds of a cell's side (cm).
constexpr double kPiecesPerCell = 2.0;
constexpr double kMinCellCm = 8.0;
// 4,194,304 cells, which holds the 32-bit offsets in cellStart_ to about 16 MiB.
constexpr std::size_t kMaxCells = std::size_t{1} << 22;

// One coordinate that is not finite is enough to fail: it can put a NaN into the bounding box, and
// such a box would be dropped by the box tests.
bool finite(const corvin::map::MapSegment& s) {
    return std::isfinite(s.x1) && std::isfinite(s.y1) && std::isfinite(s.x2) && std::isfinite(s.y2);
}

}  // namespace

// The braces zero all fields first, so a piece too short to have a direction still has defined
// values. For (0, 0) to (3, 4): ex = 3, ey = 4, len = 5, ux = 0.6, uy = 0.8.
Piece preparePiece(const corvin::map::MapSegment& seg) {
    Piece p{};
    p.seg = seg;
    p.ex = seg.x2 - seg.x1;
    p.ey = seg.y2 - seg.y1;
    p.len = std::hypot(p.ex, p.ey);
    if (p.len > kEpsilon) {
        p.ux = p.ex / p.len;
        p.uy = p.ey / p.len;
    }
    // Even with margin 0 the box is slightly larger than the segment. From (0, 0) to (100, 0) the
    // slack is 0.001 + 0.00001 * 100 = 0.002 cm on each side.
    p.box = boxAround(seg.x1, seg.y1, seg.x2, seg.y2, 0.0f);
    p.everywhere = !finite(seg);
    return p;
}

// Keeps the order of `walls`, so a piece number is also the wall's index in that list.
PieceList::PieceList(const std::vector<corvin::map::MapSegment>& walls) {
    pieces_.reserve(walls.size());
    for (const auto& w : walls) {
        pieces_.push_back(preparePiece(w));
    }
}

// Fills the grid in two passes: count the entries per cell, turn the counts into offsets, then
// write the piece numbers. Both passes must see the same cell ranges, or the writes would not fit
// the counted space.
WallIndex::WallIndex(const std::vector<corvin::map::MapSegment>& walls) {
    pieces_.reserve(walls.size());
    // The bounds start inverted, so the first gridded piece sets all four.
    double x0 = std::numeric_limits<double>::infinity();
    double y0 = x0;
    double x1 = -x0;
    double y1 = -x0;
    std::size_t gridded = 0;
    for (const auto& w : walls) {
        const auto i = static_cast<std::uint32_t>(pieces_.size());
        pieces_.push_back(preparePiece(w));
        const Piece& p = pieces_.back();
        // Such a piece would spoil the grid's bounds. It keeps its number but goes to a separate
        // list that forEachNear visits before the cells.
        if (p.everywhere) {
            everywhere_.push_back(i);
            continue;
        }
        ++gridded;
        x0 = std::min(x0, static_cast<double>(p.box.x0));
        y0 = std::min(y0, static_cast<double>(p.box.y0));
        x1 = std::max(x1, static_cast<double>(p.box.x1));
        y1 = std::max(y1, static_cast<double>(p.box.y1));
    }
    // A range whose end is below its start covers no cell; pieces outside the grid keep it.
    pieceCells_.resize(pieces_.size(), Cells{0, 0, -1, -1});
    // Leaves cellStart_ empty, which forEachNear takes as the sign that there is no grid to walk.
    if (gridded == 0) {
        return;
    }
    // At least 1 cm each way, so that a single straight wall does not give an area close to zero.
    const double width = std::max(x1 - x0, 1.0);
    const double height = std::max(y1 - y0, 1.0);
    // Chooses the side so that area / side² is about half the number of pieces. For 400 x 200 cm
    // and 100 pieces: sqrt(80000 * 2 / 100) = 40 cm.
    double side = std::max(kMinCellCm, std::sqrt(width * height * kPiecesPerCell / static_cast<double>(gridded)));
    // The added 1.0 mirrors the extra column and row below, so the product bounds the real cell
    // count from above.
    while ((width / side + 1.0) * (height / side + 1.0) > static_cast<double>(kMaxCells)) {
        side *= 2.0;
    }
    originX_ = static_cast<float>(x0);
    originY_ = static_cast<float>(y0);
    cellSize_ = static_cast<float>(side);
    // cellsOf multiplies by this for each box side instead of dividing.
    inverseCellSize_ = 1.0f / cellSize_;
    // The extra column takes the far edge: 400 / 40 = 10 gives 11 columns, and a coordinate
    // exactly 400 cm from the origin falls into column 10.
    nx_ = static_cast<int>(width / side) + 1;
    ny_ = static_cast<int>(height / side) + 1;

    const std::size_t cellCount = static_cast<std::size_t>(nx_) * static_cast<std::size_t>(ny_);
    cellStart_.assign(cellCount + 1, 0);
    for (std::uint32_t i = 0; i < pieces_.size(); ++i) {
        if (pieces_[i].everywhere) {
            continue;
        }
        pieceCells_[i] = cellsOf(pieces_[i].box);
        const Cells& c = pieceCells_[i];
        for (int cy = c.y0; cy <= c.y1; ++cy) {
            for (int cx = c.x0; cx <= c.x1; ++cx) {
                // Counted one slot late, at cell + 1, so that the running sum below leaves each
                // cell's start at its own index.
                ++cellStart_[static_cast<std::size_t>(cy) * static_cast<std::size_t>(nx_) +
                             static_cast<std::size_t>(cx) + 1];
            }
        }
    }
    // Counts 2, 0, 1 are stored as 0, 2, 0, 1 and become 0, 2, 2, 3: the middle cell starts and
    // ends at 2, so it is empty.
    for (std::size_t c = 0; c < cellCount; ++c) {
        cellStart_[c + 1] += cellStart_[c];
    }
    cellItems_.resize(cellStart_[cellCount]);
    // Write positions, advanced as the cells fill. They are a copy because cellStart_ must keep
    // the starts for the queries.
    std::vector<std::uint32_t> fill(cellStart_.begin(), cellStart_.end() - 1);
    // Pieces are placed by ascending number, so the numbers within one cell ascend too.
    for (std::uint32_t i = 0; i < pieces_.size(); ++i) {
        if (pieces_[i].everywhere) {
            continue;
        }
        const Cells& c = pieceCells_[i];
        for (int cy = c.y0; cy <= c.y1; ++cy) {
            for (int cx = c.x0; cx <= c.x1; ++cx) {
                const std::size_t cell =
                    static_cast<std::size_t>(cy) * static_cast<std::size_t>(nx_) + static_cast<std::size_t>(cx);
                cellItems_[fill[cell]++] = i;
            }
        }
    }
}

// Rebuilds the list for `region`, reusing the arrays' storage. All nine arrays must end at the
// same length, since one entry number addresses them all.
void NearbyPieces::collect(const WallIndex& index, const Box& region) {
    numbers_.clear();
    x0_.clear();
    y0_.clear();
    x1_.clear();
    y1_.clear();
    startX_.clear();
    startY_.clear();
    alongX_.clear();
    alongY_.clear();
    // Returning false keeps the visit going to the end. Just the numbers are taken here, because
    // the other arrays have to follow the sorted order.
    index.forEachNear(region, [&](std::uint32_t i, const Piece&) {
        numbers_.push_back(i);
        return false;
    });
    // The grid visits cell by cell; ascending numbers keep the scans in list order.
    std::sort(numbers_.begin(), numbers_.end());
    constexpr float kAll = std::numeric_limits<float>::infinity();
    for (const std::uint32_t i : numbers_) {
        const Piece& piece = index.piece(i);
        // The piece's own box may hold a NaN and would then meet nothing; the unbounded one lets
        // the plain box test pass for any finite query.
        const Box box = piece.everywhere ? Box{-kAll, -kAll, kAll, kAll} : piece.box;
        x0_.push_back(box.x0);
        y0_.push_back(box.y0);
        x1_.push_back(box.x1);
        y1_.push_back(box.y1);
        startX_.push_back(piece.seg.x1);
        startY_.push_back(piece.seg.y1);
        alongX_.push_back(piece.ex);
        alongY_.push_back(piece.ey);
    }
    // The block tests read eight boxes at once, so 11 entries are padded to 16. The inverted
    // infinite box meets no finite query. An empty list skips the loop, so back() is not called on
    // it.
    while (numbers_.size() % kBlock != 0) {
        numbers_.push_back(numbers_.back());
        x0_.push_back(kAll);
        y0_.push_back(kAll);
        x1_.push_back(-kAll);
        y1_.push_back(-kAll);
    }
    // Zero length makes the ray's denominator 0, so a padding entry fails the parallel test even
    // if it is worked out.
    startX_.resize(numbers_.size(), 0.0f);
    startY_.resize(numbers_.size(), 0.0f);
    alongX_.resize(numbers_.size(), 0.0f);
    alongY_.resize(numbers_.size(), 0.0f);
    region_ = region;
    // The old free box was checked against the previous entries and says nothing about these.
    free_ = kNoFreeBox;
}

// Expects a finite query inside the region that the scan has just found to meet no entry. An entry
// with an unbounded box meets such a query, so with one in the list this is not reached.
void NearbyPieces::growFree(const Box& query) {
    // Each entry's box lies beyond one side of the query (it does not meet it); it bounds
    // that side only, the one it lies farthest beyond, so that a corridor along a wall
    // stays long. The bounds stop one float short of the nearest boxes: `meets` counts
    // touching.
    constexpr float kInf = std::numeric_limits<float>::infinity();
    Box nearest{-kInf, -kInf, kInf, kInf};
    const std::size_t count = numbers_.size();
    for (std::size_t j = 0; j < count; ++j) {
        // Gaps to the four sides, negative where the entry reaches past that side. Query {10, 10,
        // 12, 12} and entry {20, 0, 21, 40} give -11, 8, -30, -12: the entry limits the right
        // side, at 20.
        const float left = query.x0 - x1_[j];
        const float right = x0_[j] - query.x1;
        const float below = query.y0 - y1_[j];
        const float above = y0_[j] - query.y1;
        const float farthest = std::max(std::max(left, right), std::max(below, above));
        // Exact comparison works because `farthest` is a copy of one of the four. Padding gives
        // +infinity for all of them, lands here, and its x1 of -infinity changes nothing.
        if (farthest == left) {
            nearest.x0 = std::max(nearest.x0, x1_[j]);
        } else if (farthest == right) {
            nearest.x1 = std::min(nearest.x1, x0_[j]);
        } else if (farthest == below) {
            nearest.y0 = std::max(nearest.y0, y1_[j]);
        } else {
            nearest.y1 = std::min(nearest.y1, y0_[j]);
        }
    }
    // Clamped to the region because pieces beyond it were not collected, so nothing is known about
    // the space there.
    const Box grown{std::max(region_.x0, std::nextafter(nearest.x0, kInf)),
                    std::max(region_.y0, std::nextafter(nearest.y0, kInf)),
                    std::min(region_.x1, std::nextafter(nearest.x1, -kInf)),
                    std::min(region_.y1, std::nextafter(nearest.y1, -kInf))};
    // Whatever the rounding above did, the box is kept only if no entry's box meets it
    // and it holds the query (which by itself is free).
    bool clear = contains(region_, grown) && contains(grown, query);
    for (std::size_t j = 0; clear && j < count; ++j) {
        clear = !meets(Box{x0_[j], y0_[j], x1_[j], y1_[j]}, grown);
    }
    // The fallback still helps: a repeat of this query, or one inside it, skips its scan.
    free_ = clear ? grown : query;
}

bool processorHasAvx() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();  // also when asked before the library's own constructors ran
    return __builtin_cpu_supports("avx") != 0;
#else
    return false;
#endif
}

#if defined(__SSE2__)

// Both forms are inlined into the cast of their own form below; their addresses are
// what a caller names the form by.
void NearbyPieces::laneMasksSse(const NearbyPieces& list, std::size_t base, std::size_t end, const Box* reach,
                                std::uint32_t* meet) {
    for (std::size_t lane = 0; lane < kRayLanes; ++lane) {
        // The caller passes these words uninitialised.
        meet[lane] = 0;
        for (std::size_t block = base; block < end; block += kBlock) {
            // block - base is 0, 8, 16 or 24, so a chunk of 32 entries fills one word. Longer
            // ranges would shift out of it.
            meet[lane] |= list.meetMask(block, reach[lane]) << (block - base);
        }
    }
}

// The comparisons are those of meetMask (<=, false for NaN; `a >= b` is `b <= a`, also
// for NaN), eight boxes at a time, each block's boxes loaded once for all lanes.
__attribute__((target("avx"))) void NearbyPieces::laneMasksAvx(const NearbyPieces& list, std::size_t base,
                                                               std::size_t end, const Box* reach, std::uint32_t* meet) {
    __m256 qx0[kRayLanes];
    __m256 qy0[kRayLanes];
    __m256 qx1[kRayLanes];
    __m256 qy1[kRayLanes];
    std::array<std::uint32_t, kRayLanes> masks{};
    for (std::size_t lane = 0; lane < kRayLanes; ++lane) {
        // Each lane's box side is spread over eight floats, to be compared with eight entries in
        // one operation.
        qx0[lane] = _mm256_set1_ps(reach[lane].x0);
        qy0[lane] = _mm256_set1_ps(reach[lane].y0);
        qx1[lane] = _mm256_set1_ps(reach[lane].x1);
        qy1[lane] = _mm256_set1_ps(reach[lane].y1);
    }
    for (std::size_t block = base; block < end; block += kBlock) {
        // Unaligned loads, as a vector's storage need not be 32-byte aligned. Eight floats are
        // read each time, which relies on the padding done by collect.
        const __m256 x0 = _mm256_loadu_ps(list.x0_.data() + block);
        const __m256 y0 = _mm256_loadu_ps(list.y0_.data() + block);
        const __m256 x1 = _mm256_loadu_ps(list.x1_.data() + block);
        const __m256 y1 = _mm256_loadu_ps(list.y1_.data() + block);
        for (std::size_t lane = 0; lane < kRayLanes; ++lane) {
            const __m256 meets = _mm256_and_ps(
                _mm256_and_ps(_mm256_cmp_ps(x0, qx1[lane], _CMP_LE_OQ), _mm256_cmp_ps(x1, qx0[lane], _CMP_GE_OQ)),
                _mm256_and_ps(_mm256_cmp_ps(y0, qy1[lane], _CMP_LE_OQ), _mm256_cmp_ps(y1, qy0[lane], _CMP_GE_OQ)));
            masks[lane] |= static_cast<std::uint32_t>(_mm256_movemask_ps(meets)) << (block - base);
        }
    }
    for (std::size_t lane = 0; lane < kRayLanes; ++lane) {
        meet[lane] = masks[lane];
    }
}

namespace {

// The processor is asked once, at the first call. A reference is returned so that useLaneMasks can
// overwrite the choice; the pointer is plain, so change it only while no other thread reads it.
NearbyPieces::LaneMasks& chosenLaneMasks() {
    static NearbyPieces::LaneMasks chosen =
        processorHasAvx() ? &NearbyPieces::laneMasksAvx : &NearbyPieces::laneMasksSse;
    return chosen;
}

}  // namespace

NearbyPieces::LaneMasks NearbyPieces::laneMasks() {
    return chosenLaneMasks();
}

void NearbyPieces::useLaneMasks(LaneMasks form) {
    chosenLaneMasks() = form;
}

bool NearbyPieces::raycastLanes(__m128 x, __m128 y, __m128 ca, __m128 sa, __m128 range, __m128& distance,
                                LaneMasks masks) const {
    // Pointers other than laneMasksAvx select the SSE cast.
    return masks == &laneMasksAvx ? raycastLanesAvx(x, y, ca, sa, range, distance)
                                  : castLanesSse(x, y, ca, sa, range, distance);
}

// `flatten` pulls the template and its box tests into this function, so the mask function costs no
// indirect call per chunk.
__attribute__((flatten)) bool NearbyPieces::castLanesSse(__m128 x, __m128 y, __m128 ca, __m128 sa, __m128 range,
                                                         __m128& distance) const {
    return castLanes<&laneMasksSse>(x, y, ca, sa, range, distance);
}

// The whole cast compiled for AVX (its box tests inline, the rest in the three-operand
// forms of the same operations): the box tests and the candidates are most of a reading.
__attribute__((target("avx"), flatten)) bool NearbyPieces::raycastLanesAvx(__m128 x, __m128 y, __m128 ca, __m128 sa,
                                                                           __m128 range, __m128& distance) const {
    // Must run only on a processor with AVX; elsewhere its instructions are illegal. raycastLanes
    // relies on the caller's choice of `masks` for this.
    return castLanes<&laneMasksAvx>(x, y, ca, sa, range, distance);
}

template <NearbyPieces::LaneMasks Masks>
inline bool NearbyPieces::castLanes(__m128 x, __m128 y, __m128 ca, __m128 sa, __m128 range, __m128& distance) const {
    // Clears the sign bit, giving fabs in four lanes.
    const __m128 signless = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    // rayReach, lane by lane (std::min(a, b) is _mm_min_ps(b, a), std::max likewise).
    const __m128 endX = _mm_add_ps(x, _mm_mul_ps(range, ca));
    const __m128 endY = _mm_add_ps(y, _mm_mul_ps(range, sa));
    const __m128 infinite = _mm_set1_ps(std::numeric_limits<float>::infinity());
    // An infinite or NaN end fails this comparison, so one test covers both.
    const __m128 finite = _mm_and_ps(_mm_cmplt_ps(_mm_and_ps(endX, signless), infinite),
                                     _mm_cmplt_ps(_mm_and_ps(endY, signless), infinite));
    // Added in the same order as in boxAround. Float addition depends on order, and another one
    // could change the slack's last bits and with them the candidates.
    const __m128 spread =
        _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_and_ps(x, signless), _mm_and_ps(y, signless)), _mm_and_ps(endX, signless)),
                   _mm_and_ps(endY, signless));
    const __m128 slack = _mm_add_ps(_mm_set1_ps(0.0f + 1e-3f), _mm_mul_ps(_mm_set1_ps(1e-5f), spread));
    const __m128 rx0 = _mm_sub_ps(_mm_min_ps(endX, x), slack);
    const __m128 ry0 = _mm_sub_ps(_mm_min_ps(endY, y), slack);
    const __m128 rx1 = _mm_add_ps(_mm_max_ps(endX, x), slack);
    const __m128 ry1 = _mm_add_ps(_mm_max_ps(endY, y), slack);
    const __m128 inside =
        _mm_and_ps(_mm_and_ps(_mm_cmple_ps(_mm_set1_ps(region_.x0), rx0), _mm_cmple_ps(rx1, _mm_set1_ps(region_.x1))),
                   _mm_and_ps(_mm_cmple_ps(_mm_set1_ps(region_.y0), ry0), _mm_cmple_ps(ry1, _mm_set1_ps(region_.y1))));
    // One unfit lane rejects the whole cast: with lane 3 outside, the mask is 0x7. `distance` has
    // not been written at this point.
    if (_mm_movemask_ps(_mm_and_ps(finite, inside)) != 0xf) {
        return false;
    }
    alignas(16) float reachX0[kRayLanes];
    alignas(16) float reachY0[kRayLanes];
    alignas(16) float reachX1[kRayLanes];
    alignas(16) float reachY1[kRayLanes];
    _mm_store_ps(reachX0, rx0);
    _mm_store_ps(reachY0, ry0);
    _mm_store_ps(reachX1, rx1);
    _mm_store_ps(reachY1, ry1);
    Box reach[kRayLanes];
    for (std::size_t lane = 0; lane < kRayLanes; ++lane) {
        reach[lane] = Box{reachX0[lane], reachY0[lane], reachX1[lane], reachY1[lane]};
    }

    // One pass over the list: each entry whose box meets any lane's reach is worked out
    // for every lane, and counts only in the lanes whose reach its box meets.
    const __m128 parallel = _mm_set1_ps(1e-6f);
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0f);
    // A lane that hits nothing keeps its range as the result.
    __m128 best = range;
    for (std::size_t base = 0; base < numbers_.size(); base += kChunk) {
        std::uint32_t meet[kRayLanes];
        Masks(*this, base, std::min(numbers_.size(), base + kChunk), reach, meet);
        const __m128i lanes = _mm_setr_epi32(static_cast<int>(meet[0]), static_cast<int>(meet[1]),
                                             static_cast<int>(meet[2]), static_cast<int>(meet[3]));
        // Walks the union of the lanes' candidates from the lowest bit up, clearing one bit a
        // round. Masks 0101 and 0100 give 0101: entries base + 0 and base + 2, the first of which
        // counts in one lane only.
        for (std::uint32_t any = meet[0] | meet[1] | meet[2] | meet[3]; any != 0; any &= any - 1) {
            const int bit = std::countr_zero(any);
            const std::size_t entry = base + static_cast<std::size_t>(bit);
            // All ones in the lanes whose bit is set.
            const __m128 counts =
                _mm_castsi128_ps(_mm_srai_epi32(_mm_sll_epi32(lanes, _mm_cvtsi32_si128(31 - bit)), 31));
            // nearerRayHit, lane by lane.
            const __m128 alongX = _mm_set1_ps(alongX_[entry]);
            const __m128 alongY = _mm_set1_ps(alongY_[entry]);
            // Solves ray = piece by cross products: t is the distance along the ray, s the
            // fraction along the piece. A ray from (0, 0) along (1, 0) and a piece from (50, -10)
            // along (0, 40) give den = 40, t = 50, s = 0.25.
            const __m128 den = _mm_sub_ps(_mm_mul_ps(ca, alongY), _mm_mul_ps(sa, alongX));
            const __m128 px = _mm_sub_ps(_mm_set1_ps(startX_[entry]), x);
            const __m128 py = _mm_sub_ps(_mm_set1_ps(startY_[entry]), y);
            // A zero denominator gives an infinity or NaN here; the test of |den| below discards
            // that lane.
            const __m128 t = _mm_div_ps(_mm_sub_ps(_mm_mul_ps(px, alongY), _mm_mul_ps(py, alongX)), den);
            const __m128 s = _mm_div_ps(_mm_sub_ps(_mm_mul_ps(px, sa), _mm_mul_ps(py, ca)), den);
            const __m128 meets =
                _mm_and_ps(_mm_and_ps(_mm_and_ps(counts, _mm_cmpge_ps(_mm_and_ps(den, signless), parallel)),
                                      _mm_and_ps(_mm_cmpge_ps(t, zero), _mm_cmple_ps(t, best))),
                           _mm_and_ps(_mm_cmpge_ps(s, zero), _mm_cmple_ps(s, one)));
            // Takes t where `meets` is all ones and keeps the old value elsewhere. Later entries
            // are then held to the shorter distance.
            best = _mm_or_ps(_mm_and_ps(meets, t), _mm_andnot_ps(meets, best));
        }
    }
    distance = best;
    return true;
}

#endif

// Each kind owns eight consecutive slots: the third sensor of kind 1 gets slot 1 * 8 + 2 = 10.
// `kind` must be 0 or 1, and the port must not be planned yet, or its older slot would stay
// occupied.
bool PoseReadings::plan(const Planned& planned, const Mount& mount, bool read) {
    std::size_t& count = count_[planned.kind];
    if (count == kPerKind) {
        return false;
    }
    // `count` is a reference, so the increment also updates count_.
    const std::size_t at = planned.kind * kPerKind + count++;
    planned_[at] = planned;
    slotOf_[planned.port] = static_cast<std::uint8_t>(at);
    plannedSlots_ |= 1u << at;
    // This can set the read bit but not clear it; it relies on clearPlan having zeroed the bits.
    read_ |= static_cast<std::uint32_t>(read) << at;
    x_[at] = mount.x;
    y_[at] = mount.y;
    heading_[at] = mount.heading;
    range_[at] = mount.range;
    // The lanes after the last of a cast repeat its first.
    const std::size_t first = at - at % kRayLanes;
    // With slot 9 just planned, slots 10 and 11 copy slot 8. Planning slot 10 later overwrites its
    // copy, and a full group of four runs no round.
    for (std::size_t lane = at + 1; lane < first + kRayLanes; ++lane) {
        x_[lane] = x_[first];
        y_[lane] = y_[first];
        heading_[lane] = heading_[first];
        range_[lane] = range_[first];
    }
    return true;
}

void PoseReadings::replace(std::uint8_t port, std::uint8_t kind, const SensorMount& mount, std::uint16_t reading) {
    // If the kind is full, plan refuses and the reading is simply not kept.
    if (slotOf_[port] == kNone) {
        plan(port, kind, mount, reading, true);
        return;
    }
    // Planned afresh in the same order, so that the sensor's place and lanes follow its
    // kind and mount.
    struct Kept {
        Planned planned;
        Mount mount;
        bool read;
    };
    // The entries are copied out because planning again writes into the same slots that are being
    // read.
    std::array<Kept, kSlots> kept;
    std::size_t count = 0;
    // Ascending slots give the planning order within each kind, so unchanged sensors come back in
    // the same sequence.
    for (std::size_t at = 0; at < kSlots; ++at) {
        if ((plannedSlots_ >> at & 1u) == 0) {
            continue;
        }
        if (planned_[at].port == port) {
            kept[count++] = Kept{Planned{mountBits(mount), kind, port, reading},
                                 Mount{mount.xCm, mount.yCm, mount.headingRad, mount.maxRangeCm}, true};
        } else {
            kept[count++] =
                Kept{planned_[at], Mount{x_[at], y_[at], heading_[at], range_[at]}, (read_ >> at & 1u) != 0};
        }
    }
    // Must stand between the copying and the planning: it wipes the slot and read bits that the
    // loop above needs, and resets the counts that plan starts from. The kept pose is untouched.
    clearPlan();
    for (std::size_t i = 0; i < count; ++i) {
        // If the sensor moves to a kind that already has eight, the last one in order finds no
        // room and drops out of the plan.
        plan(kept[i].planned, kept[i].mount, kept[i].read);
    }
}

MapIndex::MapIndex(const corvin::map::WorldMap& map) : walls(buildCollisionWalls(map)), lines(map.lines()) {
    for (const auto& line : map.lines()) {
        const float tolerance = corvin::map::lineTolerance(line);
        if (!std::isnan(tolerance)) {  // a NaN tolerance matches nothing
            // The largest tolerance serves as the search radius for all lines: tolerances 1 and
            // 2.5 give 2.5. isWithinLine still makes the decision for each candidate.
            lineReach = std::max(lineReach, tolerance);
        }
    }
}

// Stops at the first line that holds the point. With no candidates `on` stays false.
bool MapIndex::isOnLine(float x, float y) const {
    bool on = false;
    lines.forEachNear(boxAround(x, y, x, y, lineReach), [&](std::uint32_t, const Piece& line) {
        on = corvin::map::isWithinLine(line.seg, x, y);
        return on;
    });
    return on;
}

}  // namespace corvin::sim::collision
