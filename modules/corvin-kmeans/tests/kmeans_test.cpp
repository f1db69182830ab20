/*
 * Checks the two centres that fit() returns against values worked out by hand. The tables cover
 * empty and constant data, ties and pass counts of zero or less, and a separate sequence shows the
 * centres after each pass. The last tests cover NaN in the data and repeated calls on one object.
 */
#include "corvin/kmeans/kmeans.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using corvin::kmeans::KMeans;

struct Case {
    std::string name;
    int iterations;
    std::vector<double> data;
    std::pair<double, double> centres;
};

TEST(KMeansTest, CentresOfTheDocumentedCases) {
    // In the tie case the centres start at 0 and 20. The value 10 is equally far from both and
    // joins the high cluster, whose mean becomes (10 + 20) / 2 = 15.
    const std::vector<Case> cases = {
        {"empty data", 10, {}, {0.0, 0.0}},
        {"empty data without passes", 0, {}, {0.0, 0.0}},
        {"one value", 10, {42.5}, {42.5, 42.5}},
        {"copies of one value", 10, std::vector<double>(100, 512.0), {512.0, 512.0}},
        {"no passes gives min and max", 0, {3, 1, 2}, {1.0, 3.0}},
        {"negative passes give min and max", -4, {3, 1, 2}, {1.0, 3.0}},
        {"three readings, far apart", 10, {0, 100, 650}, {50.0, 650.0}},
        {"a tie joins the high cluster", 1, {0, 10, 20}, {0.0, 15.0}},
        {"two pairs", 10, {1, 2, 9, 10}, {1.5, 9.5}},
        {"order of the data does not matter for the result", 10, {10, 1, 9, 2}, {1.5, 9.5}},
        {"negative values", 10, {-900, -880, 20, 40}, {-890.0, 30.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [low, high] = KMeans(c.iterations).fit(c.data);
        EXPECT_DOUBLE_EQ(low, c.centres.first);
        EXPECT_DOUBLE_EQ(high, c.centres.second);
    }
}

TEST(KMeansTest, RunsExactlyTheGivenNumberOfPasses) {
    // Each pass moves the centres here, so a pass more or less shows.
    const std::vector<double> data = {7, 10, 13, 21, 22, 23, 25, 39};
    // In the first pass 23 ties between 7 and 39 and goes high: 73 / 5 = 14.6 and 87 / 3 = 29.
    // Then 22 and 23 are high, and after that 21 too.
    const std::vector<std::pair<double, double>> afterPasses = {{7, 39}, {14.6, 29}, {12.75, 27.25}, {10, 26}};
    for (int passes = 0; passes < 4; ++passes) {
        SCOPED_TRACE(passes);
        const auto [low, high] = KMeans(passes).fit(data);
        EXPECT_DOUBLE_EQ(low, afterPasses[passes].first);
        EXPECT_DOUBLE_EQ(high, afterPasses[passes].second);
    }
}

TEST(KMeansTest, NaNJoinsTheHighClusterWithoutAffectingTheStart) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN never replaces the start values, but it joins the high cluster and so
    // poisons its mean; the low centre stays a number.
    const auto [low, high] = KMeans(1).fit({0.0, nan, 1000.0});
    EXPECT_DOUBLE_EQ(low, 0.0);
    EXPECT_TRUE(std::isnan(high));
}

TEST(KMeansTest, OneObjectServesManyCalls) {
    const KMeans kmeans(10);
    EXPECT_EQ(kmeans.iterationCount(), 10);
    EXPECT_EQ(kmeans.fit({0, 100, 650}), std::make_pair(50.0, 650.0));
    EXPECT_EQ(kmeans.fit({1, 2, 9, 10}), std::make_pair(1.5, 9.5));
    // Repeats the first call after different data, so centres kept from an earlier fit would show.
    EXPECT_EQ(kmeans.fit({0, 100, 650}), std::make_pair(50.0, 650.0));
}

}  // namespace
