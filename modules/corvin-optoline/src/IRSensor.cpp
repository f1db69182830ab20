/*
 * Learns two thresholds from raw readings and classifies fresh readings against them. calibrate()
 * passes its input through a chain of checks, clusters it into two centroids and writes both
 * thresholds only after the last check, so a rejected run leaves the old pair in force. The
 * classifications take one read() per call and compare it with whatever pair is set, by
 * calibrate(), by setCalibration() or directly through the public fields.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "corvin/foundation/logging.hpp"
#include "corvin/kmeans/kmeans.hpp"
#include "corvin/sensors/ir/ir_sensor.hpp"
#include "number_text.hpp"

namespace corvin::sensors::ir {

namespace {

constexpr const char* kSource = "/project/modules/corvin-optoline/src/IRSensor";
// Both limits apply in turn: readings of 0 and 600 pass the range test, but their centroids are
// only 600 apart and fail the separation test.
constexpr float kMinimumRange = 500.0f;
constexpr float kMinimumSeparation = 700.0f;
constexpr int kKMeansIterations = 10;

void logLine(int level, const std::string& text) {
    if (logging::is_enabled_for(level, kSource))
        logging::log(level, kSource, text);
}

bool allFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

using detail::sixDecimals;

IRSensor::IRSensor(const int& port_) : AnalogSensor(port_) {}

IRSensor::~IRSensor() = default;

void IRSensor::setCalibration(float black, float white) {
    blackThreshold = black;
    whiteThreshold = white;
}

bool IRSensor::calibrate(const std::vector<float>& values) {
    if (values.empty()) {
        logLine(logging::kWarning, "Calibration aborted: no values provided.");
        return false;
    }
    // A NaN would slip through both limit tests below and become a threshold.
    if (!allFinite(values)) {
        logLine(logging::kWarning, "Calibration aborted: non-finite sensor value.");
        return false;
    }

    float smallest = values.front();
    float largest = values.front();
    for (float v : values) {
        if (v < smallest)
            smallest = v;
        if (v > largest)
            largest = v;
    }
    const float range = largest - smallest;
    // Two finite floats can still differ by more than a float holds: -3e38 and 3e38 give infinity,
    // which would pass the minimum test below.
    if (!std::isfinite(range)) {
        logLine(logging::kWarning, "Calibration aborted: non-finite sensor value.");
        return false;
    }
    if (range < kMinimumRange) {
        logLine(logging::kWarning, "Calibration aborted: insufficient sensor range (" + sixDecimals(range) + ").");
        return false;
    }

    const std::vector<double> widened(values.begin(), values.end());
    // The lower centroid must come first, since it becomes white. A swapped pair would give a
    // negative separation and be refused below.
    const auto [low, high] = kmeans::KMeans(kKMeansIterations).fit(widened);
    const float white = static_cast<float>(low);
    const float black = static_cast<float>(high);
    const float separation = black - white;
    if (!std::isfinite(white) || !std::isfinite(black) || !std::isfinite(separation)) {
        logLine(logging::kWarning, "Calibration aborted: non-finite sensor value.");
        return false;
    }
    // The quarter rule adds something only for ranges above 2800, because a quarter of any smaller
    // range is already under 700.
    if (separation < kMinimumSeparation || 0.25f * range > separation) {
        logLine(logging::kWarning, "Calibration aborted: centroids too close (white=" + sixDecimals(white) +
                                       ", black=" + sixDecimals(black) + ", separation=" + sixDecimals(separation) +
                                       ", range=" + sixDecimals(range) + ").");
        return false;
    }

    whiteThreshold = white;
    blackThreshold = black;
    logLine(logging::kProgress, "Calibration successful (port " + std::to_string(port) + "): whiteThreshold=" +
                                    sixDecimals(whiteThreshold) + ", blackThreshold=" + sixDecimals(blackThreshold) +
                                    ", separation=" + sixDecimals(separation) + ", range=" + sixDecimals(range));
    return true;
}

// Strict comparison: with a threshold of 900 a reading of 900 is not black here, although
// probabilityOfBlack() gives 1 for it.
bool IRSensor::isOnBlack() {
    return static_cast<float>(read()) > blackThreshold;
}

bool IRSensor::isOnWhite() const {
    return static_cast<float>(read()) < whiteThreshold;
}

// White is tested first, so equal thresholds, such as the initial 0 and 0, never reach the
// division. Past both tests white < v < black, so the divisor is positive unless a threshold is
// NaN. With 100 and 900 a reading of 500 gives 400 / 800 = 0.5.
float IRSensor::probabilityOfBlack() const {
    const float v = static_cast<float>(read());
    if (whiteThreshold >= v)
        return 0.0f;
    if (blackThreshold <= v)
        return 1.0f;
    return (v - whiteThreshold) / (blackThreshold - whiteThreshold);
}

float IRSensor::probabilityOfWhite() const {
    return 1.0f - probabilityOfBlack();
}

float IRSensor::mean(const std::vector<float>& values) {
    if (values.empty())
        return 0.0f;
    float sum = 0.0f;
    for (float v : values)
        sum += v;
    return sum / static_cast<float>(values.size());
}

float IRSensor::variance(const std::vector<float>& values, float mean) {
    if (values.empty())
        return 0.0f;
    float sum = 0.0f;
    for (float v : values)
        sum += (v - mean) * (v - mean);
    return sum / static_cast<float>(values.size());
}

float IRSensor::stddev(const std::vector<float>& values) {
    return std::sqrt(variance(values, mean(values)));
}

}  // namespace corvin::sensors::ir
