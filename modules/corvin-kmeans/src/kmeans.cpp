#include "corvin/kmeans/kmeans.hpp"

#include <cmath>
#include <cstddef>

namespace corvin::kmeans {

namespace {

std::pair<double, double> ordered(double a, double b) {
    return b < a ? std::pair{b, a} : std::pair{a, b};
}

}  // namespace

KMeans::KMeans(int iterations_) : iterations(iterations_) {}

std::pair<double, double> KMeans::fit(const std::vector<double>& data) const {
    if (data.empty())
        return {0.0, 0.0};

    double low = data.front();
    double high = data.front();
    for (double x : data) {
        if (x > high)
            high = x;
        if (x < low)
            low = x;
    }
    if (iterations <= 0)
        return ordered(low, high);

    for (int pass = 0; pass < iterations; ++pass) {
        // Members are summed in the order they join, which is the order of the
        // data, so running sums give the same means as member lists would.
        double lowSum = 0.0;
        double highSum = 0.0;
        std::size_t lowCount = 0;
        std::size_t highCount = 0;
        for (double x : data) {
            if (std::fabs(x - high) > std::fabs(x - low)) {
                lowSum += x;
                ++lowCount;
            } else {
                highSum += x;
                ++highCount;
            }
        }
        if (lowCount > 0)
            low = lowSum / static_cast<double>(lowCount);
        if (highCount > 0)
            high = highSum / static_cast<double>(highCount);
    }
    return ordered(low, high);
}

}  // namespace corvin::kmeans
