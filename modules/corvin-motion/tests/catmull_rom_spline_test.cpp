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
    }
}

TEST(CatmullRomSpline, AllEqualPointsMakeAPathOfLengthZero) {
    // Zero up to the rounding of the curve arithmetic.
    const CatmullRomSpline spline({Point(0.3, 0.4), Point(0.3, 0.4), Point(0.3, 0.4)});
    EXPECT_LT(spline.totalLength(), 1e-12);
    for (double hint : {0.0, 2.0, -1.0, kNaN}) {
        EXPECT_EQ(spline.findNearestArcLength(Point(5.0, -2.0), hint), 0.0);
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

// The plain forms of the table lookups: a bisection for the first entry not below an
// arc length, an in-order scan that takes only strictly nearer entries, and five
// refinement steps without stopping early. The spline's own lookups take shortcuts
// and must answer exactly as these do.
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

double plainNearest(const CatmullRomSpline& path, const Point& p, double hint) {
    const double length = path.totalLength();
    const auto& arcs = path.arcLengths();
    hint = hint > 0.0 ? (hint < length ? hint : length) : 0.0;
    const double h = 0.25 * length;
    const double lo = std::max(hint - h, 0.0);
    const double hi = std::min(hint + h, length);
    double best_s = hint;
    double best_d = (path.pointAt(hint) - p).squaredNorm();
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
        const double d = (path.evaluate(at.segment, at.t) - p).squaredNorm();
        if (d < best_d) {
            best_d = d;
            best_s = arcs[i];
        }
    }
    const double lo2 = std::max(best_s - h, 0.0);
    const double hi2 = std::min(best_s + h, length);
    double s = best_s;
    for (int iteration = 0; iteration < 5; ++iteration) {
        const Point tangent = path.tangentAt(s);
        const double tt = tangent.squaredNorm();
        if (tangent.norm() < 1e-12 || 2.0 * tt < 1e-12) {
            break;
        }
        const double g = (path.pointAt(s) - p).dot(tangent);
        const double next = s - g / tt;
        s = next > lo2 ? (next < hi2 ? next : hi2) : lo2;
    }
    return (path.pointAt(s) - p).squaredNorm() <= best_d ? s : best_s;
}

}  // namespace

TEST(CatmullRomSpline, LookupsAnswerExactlyAsThePlainFormsDo) {
    // Even and very uneven tables: a long leg after a short one, and a repeated point
    // (steps of length zero).
    const std::vector<CatmullRomSpline> paths = {
        corner(), straight(),
        CatmullRomSpline({Point(0, 0), Point(0.01, 0), Point(3, 0), Point(3, 0), Point(3, 2), Point(-1, 2.5)})};
    for (const CatmullRomSpline& path : paths) {
        const double length = path.totalLength();
        std::vector<double> lengths = path.arcLengths();
        for (int k = -20; k <= 2020; ++k) {
            lengths.push_back(length * k / 2000.0);
        }
        for (double s : lengths) {
            const SplineSample got = path.locate(s);
            const SplineSample want = plainLocate(path, s);
            ASSERT_EQ(got.segment, want.segment) << s;
            ASSERT_EQ(got.t, want.t) << s;
            ASSERT_EQ(path.pointAt(s), path.evaluate(want.segment, want.t)) << s;
        }
        for (int i = 0; i < 400; ++i) {
            // Points near and far, on both sides, and hints all along (and off) the path.
            const double u = std::fmod(i * 0.61803398875, 1.0);
            const double v = std::fmod(i * 0.41421356237, 1.0);
            const Point p(-1.5 + 5.0 * u, -1.0 + 4.0 * v);
            const double hint = length * (std::fmod(i * 0.7320508, 1.2) - 0.1);
            ASSERT_EQ(path.findNearestArcLength(p, hint), plainNearest(path, p, hint)) << i;
        }
    }
}
