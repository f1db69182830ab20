#include "corvin/motion/catmull_rom_spline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using corvin::motion::CatmullRomSpline;
using corvin::motion::SplineSample;
using Point = CatmullRomSpline::Point;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

CatmullRomSpline straight() {
    return CatmullRomSpline({Point(0, 0), Point(1, 0)});
}

// Two segments with a right-angle corner at (1, 0).
CatmullRomSpline corner() {
    return CatmullRomSpline({Point(0, 0), Point(1, 0), Point(1, 1)});
}

void expectSample(const SplineSample& got, int segment, double t) {
    EXPECT_EQ(got.segment, segment);
    EXPECT_DOUBLE_EQ(got.t, t);
}

}  // namespace

TEST(CatmullRomSpline, RefusesFewerThanTwoPoints) {
    for (const std::vector<Point>& points : {std::vector<Point>{}, std::vector<Point>{Point(1, 2)}}) {
        try {
            CatmullRomSpline spline(points);
            FAIL() << "built a spline from " << points.size() << " points";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "CatmullRomSpline requires at least 2 waypoints");
        }
    }
}

TEST(CatmullRomSpline, StraightPathIsParametrisedByArcLength) {
    const CatmullRomSpline spline = straight();
    EXPECT_EQ(spline.segmentCount(), 1);
    ASSERT_EQ(spline.arcLengths().size(), 201u);
    ASSERT_EQ(spline.samples().size(), 201u);
    EXPECT_NEAR(spline.totalLength(), 1.0, 1e-12);
    for (double s : {0.0, 0.25, 0.5, 0.9}) {
        const Point p = spline.pointAt(s);
        EXPECT_NEAR(p.x(), s, 1e-9) << "s=" << s;
        EXPECT_NEAR(p.y(), 0.0, 1e-12) << "s=" << s;
    }
    const Point tangent = spline.tangentAt(0.5);
    EXPECT_NEAR(tangent.x(), 1.0, 1e-6);
    EXPECT_NEAR(tangent.y(), 0.0, 1e-12);
}

TEST(CatmullRomSpline, TableHoldsOneEntryPerSampleAndPassesThroughThePoints) {
    const CatmullRomSpline spline = corner();
    EXPECT_EQ(spline.segmentCount(), 2);
    const auto& lengths = spline.arcLengths();
    const auto& samples = spline.samples();
    ASSERT_EQ(lengths.size(), 401u);
    EXPECT_EQ(lengths[0], 0.0);
    expectSample(samples[0], 0, 0.0);
    for (std::size_t i = 1; i < lengths.size(); ++i) {
        ASSERT_GE(lengths[i], lengths[i - 1]) << "entry " << i;
        const int k = static_cast<int>((i - 1) % 200) + 1;
        expectSample(samples[i], static_cast<int>((i - 1) / 200), k / 200.0);
    }
    // The segment boundary is entry 200 ({0, 1.0}); there is no {1, 0.0}.
    expectSample(samples[200], 0, 1.0);
    expectSample(samples[201], 1, 0.005);
    const Point at_corner = spline.evaluate(samples[200].segment, samples[200].t);
    EXPECT_NEAR(at_corner.x(), 1.0, 1e-12);
    EXPECT_NEAR(at_corner.y(), 0.0, 1e-12);
    const Point end = spline.pointAt(spline.totalLength());
    EXPECT_NEAR(end.x(), 1.0, 1e-12);
    EXPECT_NEAR(end.y(), 1.0, 1e-12);
}

TEST(CatmullRomSpline, LocateInterpolatesInsideASegmentAndSnapsAcrossABoundary) {
    const CatmullRomSpline spline = corner();
    const auto& lengths = spline.arcLengths();
    const double a = lengths[200];
    const double b = lengths[201];
    expectSample(spline.locate(a + 0.25 * (b - a)), 0, 1.0);
    expectSample(spline.locate(a + 0.75 * (b - a)), 1, 0.005);
    // Inside a segment the parameter runs linearly between the entries.
    const double mid = 0.5 * (lengths[10] + lengths[11]);
    expectSample(spline.locate(mid), 0, 10.5 / 200.0);

    const double length = spline.totalLength();
    for (const auto& [outside, inside] :
         {std::pair{-1.0, 0.0}, std::pair{length + 1.0, length}, std::pair{-kInf, 0.0}, std::pair{kInf, length}}) {
        const SplineSample got = spline.locate(outside);
        const SplineSample want = spline.locate(inside);
        EXPECT_EQ(got.segment, want.segment) << outside;
        EXPECT_EQ(got.t, want.t) << outside;
    }
}

TEST(CatmullRomSpline, EvaluateRefusesASegmentOutsideThePath) {
    const CatmullRomSpline spline = corner();
    EXPECT_THROW(spline.evaluate(-1, 0.5), std::out_of_range);
    EXPECT_THROW(spline.evaluate(2, 0.5), std::out_of_range);
    EXPECT_NO_THROW(spline.evaluate(1, 0.5));
}

TEST(CatmullRomSpline, NearestArcLengthRefinesFromTheScan) {
    const CatmullRomSpline spline = straight();
    // The scan from hint 0 reaches about 0.25; the refinement carries on to 0.5.
    EXPECT_NEAR(spline.findNearestArcLength(Point(0.5, 0.3), 0.0), 0.5, 1e-9);
    EXPECT_NEAR(spline.findNearestArcLength(Point(0.6, -0.2), 0.5), 0.6, 1e-9);
    // Beyond the ends the nearest point is the end.
    EXPECT_NEAR(spline.findNearestArcLength(Point(-0.3, 0.1), 0.1), 0.0, 1e-12);
    EXPECT_NEAR(spline.findNearestArcLength(Point(1.4, 0.0), 0.9), spline.totalLength(), 1e-12);
}

TEST(CatmullRomSpline, NearestArcLengthStaysNearTheHint) {
    // A U whose legs run 0.1 apart: a point beside the start of the first leg but
    // nearer to the second leg is placed on the first, which holds the hint.
    const CatmullRomSpline spline({Point(0, 0), Point(1, 0), Point(1, 0.1), Point(0, 0.1)});
    const Point beside_start(0.05, 0.06);
    const double s = spline.findNearestArcLength(beside_start, 0.0);
    EXPECT_NEAR(s, 0.05, 0.005);
    EXPECT_NEAR(spline.pointAt(s).y(), 0.0, 0.001);
    // Hinted from the end, the same point lands on the second leg.
    const double from_end = spline.findNearestArcLength(beside_start, spline.totalLength());
    EXPECT_GT(from_end, spline.totalLength() - 0.1);
    EXPECT_NEAR(spline.pointAt(from_end).y(), 0.1, 0.001);
}

TEST(CatmullRomSpline, NearestArcLengthLooksPastARepeatedPoint) {
    // A repeated point makes a segment of length zero that still fills 200 table
    // entries. The scan must cover the arc lengths within a quarter of the path
    // around the hint, not a quarter of the entries: else a search hinted at the
    // repeated point sees only that point and never leaves it.
    struct Case {
        std::vector<Point> points;
        Point p;
        double hint;
        double x;  // where the answer lies along the x axis
    };
    for (const Case& c : {Case{{Point(0, 0), Point(0, 0), Point(1, 0)}, Point(0.2, 0.05), 0.0, 0.2},
                          Case{{Point(0, 0), Point(0, 0), Point(0.5, 0), Point(1, 0.5)}, Point(0.3, -0.02), 0.0, 0.3},
                          Case{{Point(0, 0), Point(0.5, 0), Point(0.5, 0), Point(1, 0)}, Point(0.7, 0.02), 0.5, 0.7}}) {
        const CatmullRomSpline spline(c.points);
        const double s = spline.findNearestArcLength(c.p, c.hint);
        EXPECT_NEAR(spline.pointAt(s).x(), c.x, 1e-3) << "from " << c.points.size() << " points, hint " << c.hint;
    }
}

TEST(CatmullRomSpline, HintsOutsideThePathAreClampedOntoIt) {
    const CatmullRomSpline spline = straight();
    const double length = spline.totalLength();
    struct Case {
        double hint;
        Point p;
        double want;
    };
    for (const Case& c :
         {Case{-5.0, Point(0.1, 0.05), 0.1}, Case{-1e300, Point(0.1, 0.05), 0.1}, Case{-kInf, Point(0.1, 0.05), 0.1},
          Case{length + 3.0, Point(0.9, 0.05), 0.9}, Case{1e300, Point(0.9, 0.05), 0.9},
          Case{kInf, Point(0.9, 0.05), 0.9}, Case{kNaN, Point(0.1, 0.05), 0.1}}) {
        const double s = spline.findNearestArcLength(c.p, c.hint);
        EXPECT_NEAR(s, c.want, 1e-9) << "hint " << c.hint;
        // A place made by hand off the path is clamped onto it the same way.
        CatmullRomSpline::PathPoint from = spline.pathPointAt(c.hint);
        from.arc_length = c.hint;
        EXPECT_EQ(spline.findNearest(c.p, from).arc_length, s) << "hint " << c.hint;
    }
}

TEST(CatmullRomSpline, AllEqualPointsMakeAPathOfLengthZero) {
    // Zero up to the rounding of the curve arithmetic.
    const CatmullRomSpline spline({Point(0.3, 0.4), Point(0.3, 0.4), Point(0.3, 0.4)});
    EXPECT_LT(spline.totalLength(), 1e-12);
    for (double hint : {0.0, 2.0, -1.0, kNaN}) {
        EXPECT_EQ(spline.findNearestArcLength(Point(5.0, -2.0), hint), 0.0);
        const CatmullRomSpline::PathPoint found = spline.findNearest(Point(5.0, -2.0), spline.pathPointAt(hint));
        EXPECT_EQ(found.arc_length, 0.0);
        EXPECT_EQ(found.point, spline.pointAt(0.0));
        EXPECT_EQ(found.tangent, spline.tangentAt(0.0));
    }
    EXPECT_LT(spline.tangentAt(0.0).norm(), 1e-9);
    EXPECT_EQ(CatmullRomSpline({Point(0, 0), Point(0, 0)}).totalLength(), 0.0);
    const Point p = spline.pointAt(0.0);
    EXPECT_NEAR(p.x(), 0.3, 1e-12);
    EXPECT_NEAR(p.y(), 0.4, 1e-12);
}

TEST(CatmullRomSpline, CoincidentNeighboursStayFinite) {
    // A repeated point in the middle of a path: every knot interval is floored.
    const CatmullRomSpline spline({Point(0, 0), Point(1, 0), Point(1, 0), Point(2, 0)});
    EXPECT_TRUE(std::isfinite(spline.totalLength()));
    EXPECT_NEAR(spline.totalLength(), 2.0, 1e-9);
    for (double s = 0.0; s <= 2.0; s += 0.125) {
        const Point p = spline.pointAt(s);
        EXPECT_TRUE(std::isfinite(p.x()) && std::isfinite(p.y())) << s;
    }
}

namespace {

// The plain forms: the curve straight from its points (knots from norms and square
// roots at every evaluation), a bisection for the first table entry not below an arc
// length, an in-order scan of every table point that takes only strictly nearer
// entries, and five refinement steps without stopping early. The spline keeps
// figures from construction, evaluates several parameters at once and takes
// shortcuts in its lookups; it must answer exactly as these do.
struct PlainPath {
    std::vector<Point> control;

    explicit PlainPath(const std::vector<Point>& points) {
        const std::size_t n = points.size();
        control.push_back(2.0 * points[0] - points[1]);
        control.insert(control.end(), points.begin(), points.end());
        control.push_back(2.0 * points[n - 1] - points[n - 2]);
    }

    static Point lerp(const Point& a, const Point& b, double w) { return a * (1.0 - w) + b * w; }

    Point evaluate(int segment, double t) const {
        const auto i = static_cast<std::size_t>(segment);
        const Point& c0 = control[i];
        const Point& c1 = control[i + 1];
        const Point& c2 = control[i + 2];
        const Point& c3 = control[i + 3];
        const double t1 = std::sqrt(std::max((c1 - c0).norm(), 1e-12));
        const double t2 = t1 + std::sqrt(std::max((c2 - c1).norm(), 1e-12));
        const double t3 = t2 + std::sqrt(std::max((c3 - c2).norm(), 1e-12));
        const double u = t1 + (t2 - t1) * t;
        const Point a1 = lerp(c0, c1, u / t1);
        const Point a2 = lerp(c1, c2, (u - t1) / (t2 - t1));
        const Point a3 = lerp(c2, c3, (u - t2) / (t3 - t2));
        const Point b1 = lerp(a1, a2, u / t2);
        const Point b2 = lerp(a2, a3, (u - t1) / (t3 - t1));
        return lerp(b1, b2, (u - t1) / (t2 - t1));
    }

    Point derivative(int segment, double t) const {
        const double lo = std::max(t - 1e-5, 0.0);
        const double hi = std::min(t + 1e-5, 1.0);
        const double w = hi - lo;
        if (!(w >= 1e-12)) {
            return Point::Zero();
        }
        return (evaluate(segment, hi) - evaluate(segment, lo)) / w;
    }

    // The table as construction builds it.
    std::vector<double> arcLengths() const {
        const int segments = static_cast<int>(control.size()) - 3;
        std::vector<double> arcs{0.0};
        Point previous = evaluate(0, 0.0);
        for (int i = 0; i < segments; ++i) {
            for (int k = 1; k <= 200; ++k) {
                const Point q = evaluate(i, static_cast<double>(k) / 200.0);
                arcs.push_back(arcs.back() + (q - previous).norm());
                previous = q;
            }
        }
        return arcs;
    }
};

SplineSample plainLocate(const CatmullRomSpline& path, double s) {
    const auto& arcs = path.arcLengths();
    const double clamped = s > 0.0 ? (s < path.totalLength() ? s : path.totalLength()) : 0.0;
    std::size_t lo = 0;
    std::size_t hi = arcs.size() - 1;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (arcs[mid] < clamped) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0) {
        return path.samples()[0];
    }
    const double a = arcs[lo - 1];
    const double b = arcs[lo];
    const SplineSample before = path.samples()[lo - 1];
    const SplineSample after = path.samples()[lo];
    if (!(a < b)) {
        return before;
    }
    const double w = (clamped - a) / (b - a);
    if (before.segment == after.segment) {
        return {before.segment, before.t + w * (after.t - before.t)};
    }
    return w >= 0.5 ? after : before;
}

Point plainPointAt(const PlainPath& plain, const CatmullRomSpline& path, double s) {
    const SplineSample at = plainLocate(path, s);
    return plain.evaluate(at.segment, at.t);
}

Point plainTangentAt(const PlainPath& plain, const CatmullRomSpline& path, double s) {
    const SplineSample at = plainLocate(path, s);
    return plain.derivative(at.segment, at.t);
}

double plainNearest(const PlainPath& plain, const CatmullRomSpline& path, const Point& p, double hint) {
    const double length = path.totalLength();
    const auto& arcs = path.arcLengths();
    hint = hint > 0.0 ? (hint < length ? hint : length) : 0.0;
    const double h = 0.25 * length;
    const double lo = std::max(hint - h, 0.0);
    const double hi = std::min(hint + h, length);
    double best_s = hint;
    double best_d = (plainPointAt(plain, path, hint) - p).squaredNorm();
    const std::size_t last = arcs.size() - 1;
    const double step = length / static_cast<double>(last);
    const auto index = [&](double x) {
        return x > 0.0 ? (x < static_cast<double>(last) ? static_cast<std::size_t>(x) : last) : std::size_t{0};
    };
    // The even-spacing window, widened to every entry whose arc length lies in [lo, hi].
    const auto within_lo = static_cast<std::size_t>(std::lower_bound(arcs.begin(), arcs.end(), lo) - arcs.begin());
    const auto within_hi = static_cast<std::size_t>(std::upper_bound(arcs.begin(), arcs.end(), hi) - arcs.begin()) - 1;
    const std::size_t i_lo = std::min(index(lo / step), within_lo);
    const std::size_t i_hi = std::max(std::min(index(hi / step) + 1, last), within_hi);
    for (std::size_t i = i_lo; i <= i_hi; ++i) {
        const SplineSample at = path.samples()[i];
        const double d = (plain.evaluate(at.segment, at.t) - p).squaredNorm();
        if (d < best_d) {
            best_d = d;
            best_s = arcs[i];
        }
    }
    const double lo2 = std::max(best_s - h, 0.0);
    const double hi2 = std::min(best_s + h, length);
    double s = best_s;
    for (int iteration = 0; iteration < 5; ++iteration) {
        const Point tangent = plainTangentAt(plain, path, s);
        const double tt = tangent.squaredNorm();
        if (tangent.norm() < 1e-12 || 2.0 * tt < 1e-12) {
            break;
        }
        const double g = (plainPointAt(plain, path, s) - p).dot(tangent);
        const double next = s - g / tt;
        s = next > lo2 ? (next < hi2 ? next : hi2) : lo2;
    }
    return (plainPointAt(plain, path, s) - p).squaredNorm() <= best_d ? s : best_s;
}

// Bit for bit, NaN equal to NaN.
void expectSame(const Point& got, const Point& want, double s) {
    for (int i = 0; i < 2; ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << s;
        } else {
            EXPECT_EQ(got[i], want[i]) << s;
        }
    }
}

}  // namespace

TEST(CatmullRomSpline, EveryQueryAnswersExactlyAsThePlainFormsDo) {
    // Even and very uneven tables (a long leg after a short one, a repeated point that
    // makes steps of length zero and ties in the scan), a closed loop (its first and
    // last table points coincide), a wiggle of many short segments, and paths so
    // small or so large that squared distances underflow or leave no room for the
    // scan's skipping margins.
    const std::vector<std::vector<Point>> point_lists = {
        {Point(0, 0), Point(1, 0), Point(1, 1)},
        {Point(0, 0), Point(1, 0)},
        {Point(0, 0), Point(0.01, 0), Point(3, 0), Point(3, 0), Point(3, 2), Point(-1, 2.5)},
        {Point(0, 0), Point(1, 0), Point(1, 1), Point(0, 1), Point(0, 0)},
        {Point(0, 0), Point(0.1, 0.05), Point(0.2, -0.05), Point(0.3, 0.05), Point(0.4, -0.05), Point(0.5, 0.05),
         Point(0.6, -0.05), Point(0.7, 0)},
        {Point(0, 0), Point(1e-160, 0), Point(1e-160, 3e-161)},
        {Point(1e120, 0), Point(2e120, 1e120), Point(3e120, 0)},
    };
    for (const std::vector<Point>& points : point_lists) {
        const CatmullRomSpline path(points);
        const PlainPath plain(points);
        const double length = path.totalLength();
        SCOPED_TRACE(testing::Message() << "path of length " << length);
        const std::vector<double> plain_arcs = plain.arcLengths();
        ASSERT_EQ(path.arcLengths(), plain_arcs);

        std::vector<double> lengths = path.arcLengths();
        for (int k = -20; k <= 2020; ++k) {
            lengths.push_back(length * k / 2000.0);
        }
        for (double s : lengths) {
            const SplineSample got = path.locate(s);
            const SplineSample want = plainLocate(path, s);
            ASSERT_EQ(got.segment, want.segment) << s;
            ASSERT_EQ(got.t, want.t) << s;
            const Point point = plain.evaluate(want.segment, want.t);
            const Point tangent = plain.derivative(want.segment, want.t);
            expectSame(path.evaluate(want.segment, want.t), point, s);
            expectSame(path.derivative(want.segment, want.t), tangent, s);
            expectSame(path.pointAt(s), point, s);
            expectSame(path.tangentAt(s), tangent, s);
            const CatmullRomSpline::PathPoint place = path.pathPointAt(s);
            EXPECT_EQ(place.arc_length, std::clamp(s, 0.0, length)) << s;
            expectSame(place.point, point, s);
            expectSame(place.tangent, tangent, s);
        }

        // Query points near and far, on both sides, with hints all along (and off) the
        // path, then points exactly on table points and halfway between two of them.
        const Point low = path.pointAt(0.0).cwiseMin(path.pointAt(length));
        Point extent = (path.pointAt(0.5 * length) - low).cwiseAbs();
        extent = extent.cwiseMax(Point::Constant(length));
        std::vector<std::pair<Point, double>> queries;
        for (int i = 0; i < 400; ++i) {
            const double u = std::fmod(i * 0.61803398875, 1.0);
            const double v = std::fmod(i * 0.41421356237, 1.0);
            const Point p = low + Point((-0.5 + 2.0 * u) * extent.x(), (-0.5 + 2.0 * v) * extent.y());
            queries.emplace_back(p, length * (std::fmod(i * 0.7320508, 1.2) - 0.1));
        }
        const std::vector<double>& arcs = path.arcLengths();
        for (std::size_t i = 0; i + 1 < arcs.size(); i += 7) {
            const Point on = plainPointAt(plain, path, arcs[i]);
            const Point next = plainPointAt(plain, path, arcs[i + 1]);
            queries.emplace_back(on, arcs[(i * 3) % arcs.size()]);
            queries.emplace_back(0.5 * (on + next), arcs[i]);
        }
        for (const auto& [p, hint] : queries) {
            const double want = plainNearest(plain, path, p, hint);
            ASSERT_EQ(path.findNearestArcLength(p, hint), want) << p.transpose() << " hint " << hint;
            // The search that starts from a place and answers with one.
            const CatmullRomSpline::PathPoint found = path.findNearest(p, path.pathPointAt(hint));
            ASSERT_EQ(found.arc_length, want) << p.transpose() << " hint " << hint;
            expectSame(found.point, plainPointAt(plain, path, want), want);
            expectSame(found.tangent, plainTangentAt(plain, path, want), want);
        }
    }
}
