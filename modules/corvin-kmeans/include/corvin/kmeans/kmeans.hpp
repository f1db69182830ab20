#pragma once
// Splits one-dimensional values into a low and a high cluster and returns the two
// cluster centres, low first.
//
// The centres start at the smallest and the largest value; each of the fixed
// number of passes assigns every value to the nearer centre (a tie, or a value
// that does not compare such as NaN, goes to the high cluster) and moves each
// centre to the mean of its members. A cluster without members keeps its centre.
// There is no convergence test. fit() keeps no state, so one object may be used
// from several threads at once.

#include <utility>
#include <vector>

namespace corvin::kmeans {

class KMeans {
public:
    // iterations <= 0: fit() returns (minimum, maximum) without a pass.
    explicit KMeans(int iterations);

    // (low centre, high centre); first <= second. Empty data gives (0, 0).
    std::pair<double, double> fit(const std::vector<double>& data) const;

    int iterationCount() const { return iterations; }

private:
    int iterations;
};

}  // namespace corvin::kmeans
