#pragma once
// Centripetal Catmull-Rom curve through a list of planar points, parametrised by
// arc length.
//
// One phantom point is extrapolated before the first and after the last point, so
// the curve runs from the first point to the last one; segment i joins point i
// (t = 0) to point i + 1 (t = 1). At construction every segment is sampled at
// t = k/200 (k = 1..200) into a table of cumulative chord lengths: entry i*200 + k
// holds {i, k/200} and the length up to it, entry 0 holds {0, 0} and length 0, and
// the last entry is the total length L. Lengths are in the points' own unit.
//
// Immutable after construction; every query is const, allocates nothing and is safe
// to call from several threads at once. Arc lengths outside [0, L] are clamped.

#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace corvin::motion {

// A place on the curve: segment index and local parameter in [0, 1].
struct SplineSample {
    int segment = 0;
    double t = 0.0;
};

class CatmullRomSpline {
public:
    using Point = Eigen::Matrix<double, 2, 1>;

    // Throws std::invalid_argument "CatmullRomSpline requires at least 2 waypoints"
    // for fewer than two points. Coincident points are fine (a path of all-equal
    // points has length 0).
    explicit CatmullRomSpline(const std::vector<Point>& points);

    double totalLength() const { return arc_lengths_.back(); }
    int segmentCount() const { return segment_count_; }

    // The table, for inspection: cumulative lengths and the sample of each entry.
    const std::vector<double>& arcLengths() const { return arc_lengths_; }
    const std::vector<SplineSample>& samples() const { return samples_; }

    // Segment and local parameter at arc length s (interpolated between table
    // entries inside a segment; the nearer entry across a segment boundary).
    SplineSample locate(double s) const;

    // Curve point of `segment` (0 <= segment < segmentCount(), else
    // std::out_of_range) at local parameter t in [0, 1].
    Point evaluate(int segment, double t) const;
    // d(point)/dt by central difference, not normalised: its length is roughly the
    // segment's length. Zero when the difference interval collapses.
    Point derivative(int segment, double t) const;

    Point pointAt(double s) const;
    Point tangentAt(double s) const;

    // A place on the path: its arc length in [0, L] with pointAt and tangentAt there.
    struct PathPoint {
        double arc_length = 0.0;
        Point point = Point::Zero();
        Point tangent = Point::Zero();
    };
    // The place at arc length s clamped into [0, L] (NaN: 0), locating s once.
    PathPoint pathPointAt(double s) const;

    // Arc length of the path point nearest to p, searched in a window of at least
    // +-L/4 of arc length around `hint` (clamped into [0, L]; the scan also covers a
    // quarter of the table's entries either side) and refined by up to five Newton
    // steps; never worse than the best table entry scanned. A nearer point well
    // outside the window is not found. 0 for a path shorter than 1e-12.
    double findNearestArcLength(const Point& p, double hint) const;
    // The same search hinted by a place on this path, whose point it takes as given
    // (so it must come from pathPointAt or an earlier findNearest of this spline), and
    // answering with the place found: findNearest(p, pathPointAt(hint)) is
    // pathPointAt(findNearestArcLength(p, hint)).
    PathPoint findNearest(const Point& p, const PathPoint& from) const;

private:
    static constexpr int kSamplesPerSegment = 200;

    // The centripetal knots t1 <= t2 <= t3 of a segment (t0 = 0), fixed by its four
    // control points, and the spans between them, kept so that an evaluation needs
    // no square roots.
    struct Knots {
        double t1 = 0.0;
        double t2 = 0.0;
        double t3 = 0.0;
        double t2_t1 = 0.0;
        double t3_t2 = 0.0;
        double t3_t1 = 0.0;
    };
    Knots knotsOf(std::size_t segment) const;
    // Curve points at the parameters in the lanes of `Lanes` (a vector of doubles).
    template <typename Lanes>
    struct LanePoints {
        Lanes x;
        Lanes y;
    };
    template <typename Lanes>
    void evaluateLanes(std::size_t segment, const Lanes& t, LanePoints<Lanes>& points) const;
    // evaluate and derivative for a segment known to exist.
    Point evaluateInRange(std::size_t segment, double t) const;
    Point derivativeInRange(std::size_t segment, double t) const;
    void pointAndTangentOf(const SplineSample& at, Point& point, Point& tangent) const;
    // The search of a path at least 1e-12 long.
    PathPoint nearestFrom(const Point& p, const PathPoint& from) const;
    SplineSample locateInline(double s) const;
    // locate of entry j's own arc length where j is the first entry not below it.
    SplineSample sampleAtEntry(std::size_t j) const;
    // Index of the first table entry >= length, and of the first > length (the table's
    // size when there is none): std::lower_bound and std::upper_bound on the table.
    std::size_t firstEntryNotBelow(double length) const;
    std::size_t firstEntryAbove(double length) const;
    template <bool kAbove>
    std::size_t firstEntryPast(double length) const;
    // Squared distance from p to the nearest table point among entries first..last
    // (inclusive, first <= last), and in `entry` the first entry at that distance;
    // infinity (entry 0) when no distance is a number below infinity.
    double nearestSample(const Point& p, std::size_t first, std::size_t last, std::size_t& entry) const;
    // The same over the entries first..last whose distance may lie at or below
    // `bound`: runs of kRunLength entries that lie wholly farther away are skipped.
    // Same answer whenever the smallest distance is at most `bound`; otherwise some
    // distance above `bound` (or infinity).
    double nearestSampleWithin(const Point& p, double bound, std::size_t first, std::size_t last,
                               std::size_t& entry) const;
    void boundRuns();

    std::vector<Point> control_points_;
    int segment_count_ = 0;
    std::vector<Knots> knots_;  // one per segment
    std::vector<double> arc_lengths_;
    std::vector<SplineSample> samples_;
    // Table steps per unit of arc length: where an even table would hold a length.
    double entries_per_length_ = 0.0;
    // The curve point of every table entry, kept from construction so that the
    // nearest-point scan needs no curve evaluation (nor the point of the entry it finds).
    std::vector<Point> sample_points_;
    // A circle around each run of kRunLength table points (the last run may be
    // shorter), wide enough to hold them despite rounding: the scan skips the runs
    // whose circle lies too far from the point sought. Empty when the path is too
    // large (or not finite) for squared distances to be bounded safely.
    static constexpr std::size_t kRunLength = 16;
    struct RunBound {
        double x = 0.0;
        double y = 0.0;
        double radius = 0.0;
    };
    std::vector<RunBound> run_bounds_;
};

}  // namespace corvin::motion
