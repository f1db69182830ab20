#include "corvin/motion/catmull_rom_spline.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvin::motion {

namespace {

using Point = CatmullRomSpline::Point;

// Two doubles that take the same operations at once.
using Lanes2 = double __attribute__((vector_size(16)));

// Both lanes' square roots (correctly rounded, as std::sqrt).
Lanes2 squareRoots(Lanes2 x) {
#if defined(__SSE2__)
    return _mm_sqrt_pd(x);
#else
    return Lanes2{std::sqrt(x[0]), std::sqrt(x[1])};
#endif
}

// x limited to [lo, hi]; NaN becomes lo, so that a bad value can never index
// outside the table.
double clampNanLow(double x, double lo, double hi) {
    if (!(x > lo)) {
        return lo;
    }
    return x < hi ? x : hi;
}

// A table position from a double, bounded in floating point before the conversion
// (a huge or NaN value must not reach the cast).
std::size_t boundedIndex(double x, std::size_t last) {
    if (!(x > 0.0)) {
        return 0;
    }
    if (x >= static_cast<double>(last)) {
        return last;
    }
    return static_cast<std::size_t>(x);
}

}  // namespace

CatmullRomSpline::CatmullRomSpline(const std::vector<Point>& points) {
    const std::size_t n = points.size();
    if (n < 2) {
        throw std::invalid_argument("CatmullRomSpline requires at least 2 waypoints");
    }
    control_points_.reserve(n + 2);
    control_points_.push_back(2.0 * points[0] - points[1]);
    control_points_.insert(control_points_.end(), points.begin(), points.end());
    control_points_.push_back(2.0 * points[n - 1] - points[n - 2]);
    segment_count_ = static_cast<int>(control_points_.size()) - 3;
    knots_.reserve(static_cast<std::size_t>(segment_count_));
    for (std::size_t i = 0; i < static_cast<std::size_t>(segment_count_); ++i) {
        knots_.push_back(knotsOf(i));
    }

    const std::size_t entries = static_cast<std::size_t>(segment_count_) * kSamplesPerSegment + 1;
    arc_lengths_.resize(entries);
    samples_.resize(entries);
    sample_points_.resize(entries);
    arc_lengths_[0] = 0.0;
    samples_[0] = {0, 0.0};
    Point previous = evaluate(0, 0.0);
    sample_points_[0] = previous;
    // Two samples at a time (200 per segment is even), each as evaluate gives it.
    static_assert(kSamplesPerSegment % 2 == 0);
    std::size_t index = 1;
    double length = 0.0;  // the running sum, kept out of memory
    for (int i = 0; i < segment_count_; ++i) {
        const auto segment = static_cast<std::size_t>(i);
        for (int k = 1; k <= kSamplesPerSegment; k += 2) {
            const Lanes2 t{static_cast<double>(k) / 200.0, static_cast<double>(k + 1) / 200.0};
            LanePoints<Lanes2> pair;
            evaluateLanes(segment, t, pair);
            // The two chords' lengths, |q - previous| as Point::norm gives it, at once.
            const Lanes2 dx = pair.x - Lanes2{previous.x(), pair.x[0]};
            const Lanes2 dy = pair.y - Lanes2{previous.y(), pair.y[0]};
            const Lanes2 chords = squareRoots(dx * dx + dy * dy);
            for (int lane = 0; lane < 2; ++lane, ++index) {
                length += chords[lane];
                arc_lengths_[index] = length;
                samples_[index] = {i, t[lane]};
                sample_points_[index] = Point(pair.x[lane], pair.y[lane]);
            }
            previous = sample_points_[index - 1];
        }
    }
    entries_per_length_ = static_cast<double>(entries - 1) / arc_lengths_.back();
    boundRuns();
}

namespace {

// Coordinates up to this size keep every squared distance between them finite and
// the rounding of the run bounds far below their safety margins.
constexpr double kBoundedCoordinate = 1e100;

bool boundedPoint(const Point& p) {
    return std::fabs(p.x()) <= kBoundedCoordinate && std::fabs(p.y()) <= kBoundedCoordinate;
}

}  // namespace

void CatmullRomSpline::boundRuns() {
    if (!std::all_of(sample_points_.begin(), sample_points_.end(), boundedPoint)) {
        return;
    }
    const std::size_t entries = sample_points_.size();
    run_bounds_.reserve((entries + kRunLength - 1) / kRunLength);
    for (std::size_t first = 0; first < entries; first += kRunLength) {
        const std::size_t end = std::min(first + kRunLength, entries);
        Point low = sample_points_[first];
        Point high = low;
        for (std::size_t i = first + 1; i < end; ++i) {
            low = low.cwiseMin(sample_points_[i]);
            high = high.cwiseMax(sample_points_[i]);
        }
        const Point centre = 0.5 * (low + high);
        double farthest = 0.0;  // squared
        for (std::size_t i = first; i < end; ++i) {
            farthest = std::max(farthest, (sample_points_[i] - centre).squaredNorm());
        }
        // Rounding can only have made it a few ulps short.
        run_bounds_.push_back({centre.x(), centre.y(), std::sqrt(farthest) * (1.0 + 1e-12)});
    }
}

template <bool kAbove>
[[gnu::always_inline]] inline std::size_t CatmullRomSpline::firstEntryPast(double length) const {
    // Whether an entry still lies before the one sought: below `length`, or (for the
    // first entry above it) not above it.
    const auto before = [length](double entry) { return kAbove ? !(entry > length) : entry < length; };
    const std::size_t size = arc_lengths_.size();
    std::size_t lo = 0;
    std::size_t hi = size;
    // The entries are spaced about evenly: start at the even-spacing guess and walk a
    // few entries. The answer is the same as the bisection's (the table does not
    // decrease), which takes over for a table that is far from even, or that holds a
    // non-finite length.
    const std::size_t last = size - 1;
    const double total = arc_lengths_[last];
    if (std::isfinite(total) && total > 0.0 && length >= 0.0 && length <= total) {
        constexpr int kWalk = 4;
        std::size_t j = boundedIndex(length * entries_per_length_, last);
        if (before(arc_lengths_[j])) {
            for (int step = 0; step < kWalk; ++step) {
                ++j;
                if (j == size || !before(arc_lengths_[j])) {
                    return j;
                }
            }
            lo = j + 1;
        } else {
            for (int step = 0; step < kWalk; ++step) {
                if (j == 0 || before(arc_lengths_[j - 1])) {
                    return j;
                }
                --j;
            }
            hi = j;
        }
    }
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (before(arc_lengths_[mid])) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

std::size_t CatmullRomSpline::firstEntryNotBelow(double length) const {
    return firstEntryPast<false>(length);
}

std::size_t CatmullRomSpline::firstEntryAbove(double length) const {
    return firstEntryPast<true>(length);
}

SplineSample CatmullRomSpline::locate(double s) const {
    return locateInline(s);
}

// Inlined into the searches, whose steps each locate one arc length.
[[gnu::always_inline]] inline SplineSample CatmullRomSpline::locateInline(double s) const {
    const double clamped = clampNanLow(s, 0.0, totalLength());
    const std::size_t j = firstEntryPast<false>(clamped);
    if (j == 0) {
        return samples_[0];
    }
    const double a = arc_lengths_[j - 1];
    const double b = arc_lengths_[j];
    const SplineSample& before = samples_[j - 1];
    const SplineSample& after = samples_[j];
    if (!(a < b)) {
        return before;
    }
    const double w = (clamped - a) / (b - a);
    if (before.segment == after.segment) {
        return {before.segment, before.t + w * (after.t - before.t)};
    }
    // Across a segment boundary the parameters do not interpolate.
    return w >= 0.5 ? after : before;
}

SplineSample CatmullRomSpline::sampleAtEntry(std::size_t j) const {
    if (j == 0) {
        return samples_[0];
    }
    // locate with s = b: w = (b - a) / (b - a) is exactly 1.
    const SplineSample& before = samples_[j - 1];
    const SplineSample& after = samples_[j];
    if (before.segment == after.segment) {
        return {before.segment, before.t + 1.0 * (after.t - before.t)};
    }
    return after;
}

Point CatmullRomSpline::evaluate(int segment, double t) const {
    if (segment < 0 || segment >= segment_count_) {
        throw std::out_of_range("CatmullRomSpline: segment index out of range");
    }
    return evaluateInRange(static_cast<std::size_t>(segment), t);
}

CatmullRomSpline::Knots CatmullRomSpline::knotsOf(std::size_t segment) const {
    const Point& c0 = control_points_[segment];
    const Point& c1 = control_points_[segment + 1];
    const Point& c2 = control_points_[segment + 2];
    const Point& c3 = control_points_[segment + 3];
    // Centripetal knots (exponent 0.5); the floor keeps coincident points finite.
    const double d01 = std::max((c1 - c0).norm(), 1e-12);
    const double d12 = std::max((c2 - c1).norm(), 1e-12);
    const double d23 = std::max((c3 - c2).norm(), 1e-12);
    Knots k;
    k.t1 = std::sqrt(d01);
    k.t2 = k.t1 + std::sqrt(d12);
    k.t3 = k.t2 + std::sqrt(d23);
    k.t2_t1 = k.t2 - k.t1;
    k.t3_t2 = k.t3 - k.t2;
    k.t3_t1 = k.t3 - k.t1;
    return k;
}

[[gnu::always_inline]] inline Point CatmullRomSpline::evaluateInRange(std::size_t segment, double t) const {
    LanePoints<Lanes2> points;
    evaluateLanes(segment, Lanes2{t, t}, points);
    return Point(points.x[0], points.y[0]);
}

// The Barry-Goldman pyramid at several parameters at once, one per lane: the
// divisions of all lanes share instructions.
template <typename Lanes>
[[gnu::always_inline]] inline void CatmullRomSpline::evaluateLanes(std::size_t segment, const Lanes& t,
                                                                   LanePoints<Lanes>& points) const {
    const Point& c0 = control_points_[segment];
    const Point& c1 = control_points_[segment + 1];
    const Point& c2 = control_points_[segment + 2];
    const Point& c3 = control_points_[segment + 3];
    const Knots& k = knots_[segment];
    const Lanes u = k.t1 + k.t2_t1 * t;
    const Lanes w01 = u / k.t1;
    const Lanes w12 = (u - k.t1) / k.t2_t1;
    const Lanes w23 = (u - k.t2) / k.t3_t2;
    const Lanes w02 = u / k.t2;
    const Lanes w13 = (u - k.t1) / k.t3_t1;
    // lerp(a, b, w) = a (1 - w) + b w, per coordinate.
    const Lanes v01 = 1.0 - w01;
    const Lanes v12 = 1.0 - w12;
    const Lanes v23 = 1.0 - w23;
    const Lanes v02 = 1.0 - w02;
    const Lanes v13 = 1.0 - w13;
    const auto pyramid = [&](Eigen::Index axis) {
        const Lanes a1 = c0[axis] * v01 + c1[axis] * w01;
        const Lanes a2 = c1[axis] * v12 + c2[axis] * w12;
        const Lanes a3 = c2[axis] * v23 + c3[axis] * w23;
        const Lanes b1 = a1 * v02 + a2 * w02;
        const Lanes b2 = a2 * v13 + a3 * w13;
        return Lanes(b1 * v12 + b2 * w12);
    };
    points.x = pyramid(0);
    points.y = pyramid(1);
}

Point CatmullRomSpline::derivative(int segment, double t) const {
    if (segment < 0 || segment >= segment_count_) {
        throw std::out_of_range("CatmullRomSpline: segment index out of range");
    }
    return derivativeInRange(static_cast<std::size_t>(segment), t);
}

namespace {

// The central-difference interval of the derivative at t: [lo, hi] of width w.
struct DifferenceInterval {
    double lo;
    double hi;
    double w;
};

DifferenceInterval differenceInterval(double t) {
    const double lo = std::max(t - 1e-5, 0.0);
    const double hi = std::min(t + 1e-5, 1.0);
    return {lo, hi, hi - lo};
}

bool intervalCollapsed(const DifferenceInterval& d) {
    return !(d.w >= 1e-12);
}

}  // namespace

[[gnu::always_inline]] inline Point CatmullRomSpline::derivativeInRange(std::size_t segment, double t) const {
    const DifferenceInterval d = differenceInterval(t);
    if (intervalCollapsed(d)) {
        return Point::Zero();
    }
    LanePoints<Lanes2> ends;
    evaluateLanes(segment, Lanes2{d.hi, d.lo}, ends);
    return Point((ends.x[0] - ends.x[1]) / d.w, (ends.y[0] - ends.y[1]) / d.w);
}

Point CatmullRomSpline::pointAt(double s) const {
    const SplineSample at = locateInline(s);
    return evaluateInRange(static_cast<std::size_t>(at.segment), at.t);
}

Point CatmullRomSpline::tangentAt(double s) const {
    const SplineSample at = locateInline(s);
    return derivativeInRange(static_cast<std::size_t>(at.segment), at.t);
}

[[gnu::always_inline]] inline void CatmullRomSpline::pointAndTangentOf(const SplineSample& at, Point& point,
                                                                       Point& tangent) const {
    const auto segment = static_cast<std::size_t>(at.segment);
    const DifferenceInterval d = differenceInterval(at.t);
    point = evaluateInRange(segment, at.t);
    if (intervalCollapsed(d)) {
        tangent = Point::Zero();
        return;
    }
    LanePoints<Lanes2> ends;
    evaluateLanes(segment, Lanes2{d.hi, d.lo}, ends);
    tangent = Point((ends.x[0] - ends.x[1]) / d.w, (ends.y[0] - ends.y[1]) / d.w);
}

CatmullRomSpline::PathPoint CatmullRomSpline::pathPointAt(double s) const {
    PathPoint at;
    at.arc_length = clampNanLow(s, 0.0, totalLength());
    pointAndTangentOf(locateInline(at.arc_length), at.point, at.tangent);
    return at;
}

double CatmullRomSpline::nearestSample(const Point& p, std::size_t first, std::size_t last, std::size_t& entry) const {
    // Four independent running minima (entries first + 4k + lane), each taking only a
    // strictly smaller distance, so that each keeps its earliest entry; then the
    // smallest of the four, the earliest entry on a tie. A NaN distance is never
    // taken. The result is the first entry of the window with the smallest distance.
    constexpr std::size_t kLanes = 4;
    std::array<double, kLanes> best;
    std::array<std::size_t, kLanes> at{};
    best.fill(std::numeric_limits<double>::infinity());
    const Point* points = sample_points_.data();
    std::size_t i = first;
    for (; i + kLanes <= last + 1; i += kLanes) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            const double d = (points[i + lane] - p).squaredNorm();
            if (d < best[lane]) {
                best[lane] = d;
                at[lane] = i + lane;
            }
        }
    }
    for (std::size_t lane = 0; i <= last; ++i, ++lane) {
        const double d = (points[i] - p).squaredNorm();
        if (d < best[lane]) {
            best[lane] = d;
            at[lane] = i;
        }
    }
    double nearest = std::numeric_limits<double>::infinity();
    entry = 0;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        if (best[lane] < nearest || (best[lane] == nearest && at[lane] < entry)) {
            nearest = best[lane];
            entry = at[lane];
        }
    }
    return nearest;
}

double CatmullRomSpline::nearestSampleWithin(const Point& p, double bound, std::size_t first, std::size_t last,
                                             std::size_t& entry) const {
    if (run_bounds_.empty() || !boundedPoint(p) || !(bound >= 0.0)) {
        return nearestSample(p, first, last, entry);
    }
    // A run can be skipped when every distance in it exceeds `bound`: its points lie
    // at least (|p - centre| - radius) from p. The margins cover the rounding of
    // these figures and of the scan's own distances, which stay within a few ulps
    // of the true ones (no overflow below kBoundedCoordinate, and underflow errs by
    // far less than the absolute margin).
    const double reach = std::sqrt(bound);
    double nearest = std::numeric_limits<double>::infinity();
    entry = 0;
    for (std::size_t run = first / kRunLength; run <= last / kRunLength; ++run) {
        const RunBound& b = run_bounds_[run];
        const double dx = p.x() - b.x;
        const double dy = p.y() - b.y;
        const double gap = (reach + b.radius) * (1.0 + 1e-9) + 1e-140;
        if (dx * dx + dy * dy > gap * gap) {
            continue;
        }
        const std::size_t from = std::max(run * kRunLength, first);
        const std::size_t to = std::min(run * kRunLength + kRunLength - 1, last);
        std::size_t at = 0;
        const double d = nearestSample(p, from, to, at);
        // Runs go in order: a later run wins only when strictly nearer.
        if (d < nearest) {
            nearest = d;
            entry = at;
        }
    }
    return nearest;
}

double CatmullRomSpline::findNearestArcLength(const Point& p, double hint) const {
    if (!(totalLength() >= 1e-12)) {
        return 0.0;
    }
    return nearestFrom(p, pathPointAt(hint)).arc_length;
}

CatmullRomSpline::PathPoint CatmullRomSpline::findNearest(const Point& p, const PathPoint& from) const {
    if (!(totalLength() >= 1e-12)) {
        return pathPointAt(0.0);
    }
    return nearestFrom(p, from);
}

CatmullRomSpline::PathPoint CatmullRomSpline::nearestFrom(const Point& p, const PathPoint& from) const {
    const double length = totalLength();
    // A hint outside the path would invert the window below.
    const double hint = clampNanLow(from.arc_length, 0.0, length);
    const double half_window = 0.25 * length;
    double lo = hint - half_window;
    if (!(lo > 0.0)) {
        lo = 0.0;
    }
    double hi = hint + half_window;
    if (!(hi < length)) {
        hi = length;
    }

    double best_s = hint;
    double best_d = (from.point - p).squaredNorm();

    // Coarse scan. The index window assumes uniform spacing, which the table only
    // approximates: the scanned range is roughly +-L/4. It is widened to every entry
    // whose arc length lies in [lo, hi]: a repeated point makes a segment of length
    // zero that still fills 200 entries, and a search hinted there would otherwise
    // see only that point and never leave it.
    const std::size_t last = arc_lengths_.size() - 1;
    const double step = length / static_cast<double>(last);
    const std::size_t first_within = firstEntryNotBelow(lo);
    const std::size_t last_within = firstEntryAbove(hi) - 1;
    const std::size_t i_lo = std::min(boundedIndex(lo / step, last), first_within);
    const std::size_t i_hi = std::max(std::min(boundedIndex(hi / step, last) + 1, last), last_within);
    bool best_is_entry = false;
    std::size_t nearest_entry = 0;
    if (i_lo <= i_hi) {
        const double nearest_d = nearestSampleWithin(p, best_d, i_lo, i_hi, nearest_entry);
        // What a scan in order that takes only strictly nearer entries ends with.
        if (nearest_d < best_d) {
            best_d = nearest_d;
            best_s = arc_lengths_[nearest_entry];
            best_is_entry = true;
        }
    }

    // Newton refinement in a window re-centred on the scan's answer. The tangent is
    // d(point)/dt, not d(point)/ds: each step is the arc-length correction divided
    // by |T|, which the clamp and the final guard keep harmless.
    lo = std::max(best_s - half_window, 0.0);
    hi = std::min(best_s + half_window, length);
    // The place of the scan's answer is the first step's; kept, because the final
    // guard usually falls back to it (the steps, too long by the factor 1/|T|, tend
    // to overshoot).
    PathPoint scanned;
    scanned.arc_length = best_s;
    // An entry that is longer than the one before it is the first entry not below
    // its own length (the table is finite, so in order): locate needs no lookup.
    const bool entry_located =
        best_is_entry && std::isfinite(length) && (nearest_entry == 0 || arc_lengths_[nearest_entry - 1] < best_s);
    if (entry_located) {
        // The entry's point is in the table: evaluate gave it at this very sample.
        const SplineSample at = sampleAtEntry(nearest_entry);
        scanned.point = sample_points_[nearest_entry];
        scanned.tangent = derivativeInRange(static_cast<std::size_t>(at.segment), at.t);
    } else {
        pointAndTangentOf(locateInline(best_s), scanned.point, scanned.tangent);
    }
    PathPoint at = scanned;
    bool at_is_current = true;
    for (int iteration = 0; iteration < 5; ++iteration) {
        if (!at_is_current) {
            pointAndTangentOf(locateInline(at.arc_length), at.point, at.tangent);
            at_is_current = true;
        }
        const double tt = at.tangent.squaredNorm();
        // Also the test |T| < 1e-12: a tangent that short has 2 (T . T) far below 1e-12.
        if (2.0 * tt < 1e-12) {
            break;
        }
        const double g = (at.point - p).dot(at.tangent);
        const double next = clampNanLow(at.arc_length - g / tt, lo, hi);
        if (next == at.arc_length) {
            // A step that stays put: every further step would repeat it.
            break;
        }
        at.arc_length = next;
        at_is_current = false;
    }
    if (at_is_current) {
        return (at.point - p).squaredNorm() <= best_d ? at : scanned;
    }
    // The guard needs only the point; the tangent follows when the step is kept.
    const SplineSample sample = locateInline(at.arc_length);
    at.point = evaluateInRange(static_cast<std::size_t>(sample.segment), sample.t);
    if (!((at.point - p).squaredNorm() <= best_d)) {
        return scanned;
    }
    at.tangent = derivativeInRange(static_cast<std::size_t>(sample.segment), sample.t);
    return at;
}

}  // namespace corvin::motion
