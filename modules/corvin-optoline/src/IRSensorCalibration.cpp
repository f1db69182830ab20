/*
 * Samples a group of sensors together, has each one learn its thresholds, then stores and
 * announces the result. collectValues() fills one list per sensor until a deadline;
 * calibrateSensors() feeds those lists to the sensors' calibrate(), or copies stored pairs into
 * the sensors instead. Both ways meet in one last loop that writes every pair to the store and
 * builds the confirm message. Between calls the results live in the sensors, the store and the
 * screen, not here.
 */
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include "corvin/calibration_store/calibration_store.hpp"
#include "corvin/foundation/logging.hpp"
#include "corvin/hal/screen_render.hpp"
#include "corvin/sensors/ir/ir_sensor_calibration.hpp"
#include "number_text.hpp"

namespace corvin::sensors::ir {

namespace {

using calibration_store::CalibrationStore;
using calibration_store::CalibrationType;
using Clock = std::chrono::steady_clock;

constexpr const char* kSource = "/project/modules/corvin-optoline/src/IRSensorCalibration";
constexpr const char* kScreenSetting = "calibrate_sensors";
constexpr const char* kReadDataState = R"({"type":"IR","state":"readData"})";
constexpr const char* kRetryingState = R"({"type":"IR","state":"retrying"})";
constexpr const char* kConfirmPrefix = R"({"type":"IR","state":"confirm","sensors":[)";
constexpr const char* kConfirmSuffix = "]}";

void logLine(int level, const char* text) {
    if (logging::is_enabled_for(level, kSource))
        logging::log(level, kSource, text);
}

// The sampling deadline: whole milliseconds of the duration (single precision,
// truncated), in 64-bit nanoseconds. A duration that is not finite reads nothing,
// like one of zero; one too long for the clock waits as long as the clock can.
Clock::time_point samplingDeadline(Clock::time_point start, float durationSeconds) {
    if (!std::isfinite(durationSeconds))
        return start;
    const float milliseconds = durationSeconds * 1000.0f;  // may overflow to infinity: saturates below
    // Returning the start makes the deadline already past, so the caller reads nothing: 0.0009 s
    // is 0.9 ms and ends here.
    if (milliseconds < 1.0f)
        return start;
    const auto startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    // Nanoseconds left before the 64-bit count overflows. A duration of 1e10 s needs 1e19 ns,
    // above the limit of about 9.22e18, and so gets the latest time point instead of a wrapped
    // sum.
    const std::int64_t headroomNs = std::numeric_limits<std::int64_t>::max() - startNs;
    // Compared in double so that the float-to-integer conversions below cannot overflow.
    if (static_cast<double>(milliseconds) * 1e6 >= static_cast<double>(headroomNs))
        return Clock::time_point(Clock::duration::max());
    const auto wholeMs = static_cast<std::int64_t>(milliseconds);
    return start + std::chrono::milliseconds(wholeMs);
}

// 10 ms, resumed for the remaining time when a signal cuts it short.
void sleepBetweenReads() {
    timespec request{0, 10'000'000};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

std::string storeKey(const std::string& setName, const IRSensor& sensor) {
    return setName + "_port" + std::to_string(sensor.getPort());
}

}  // namespace

std::vector<std::vector<float>> IRSensorCalibration::collectValues(const std::vector<IRSensor*>& sensors,
                                                                   float durationSeconds) {
    // Sized before any early return, so a call that reads nothing still hands back one empty list
    // per sensor.
    std::vector<std::vector<float>> values(sensors.size());
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = samplingDeadline(start, durationSeconds);
    logLine(logging::kProgress, "Collecting Sensor Values");

    // Needed before the do-while loop, which would otherwise take one pass even when the deadline
    // has already gone by.
    if (Clock::now() >= deadline)
        return values;
    if (sensors.empty()) {
        std::this_thread::sleep_until(deadline);
        return values;
    }
    do {
        for (std::size_t i = 0; i < sensors.size(); ++i) {
            values[i].push_back(static_cast<float>(sensors[i]->read()));
            sleepBetweenReads();
        }
    } while (Clock::now() < deadline);
    return values;
}

bool IRSensorCalibration::calibrateSensors(const std::vector<IRSensor*>& sensors, float durationSeconds, bool usePre,
                                           const std::string& setName) {
    hal::screen_render::ScreenRender& screen = hal::screen_render::ScreenRender::instance();
    screen.setCurrentScreenSetting(kScreenSetting);

    if (!usePre) {
        screen.sendState(kReadDataState);
        const std::vector<std::vector<float>> values = collectValues(sensors, durationSeconds);
        // There is one list per sensor, so this holds only when there are no sensors. Sensors
        // without readings have empty lists and are refused by calibrate() below.
        if (values.empty()) {
            logLine(logging::kWarning, "No sensor values collected.");
            return false;
        }
        for (std::size_t i = 0; i < sensors.size(); ++i) {
            // Nothing is stored in this loop: a failure at the second sensor must not leave the
            // first one's new pair in the file.
            if (!sensors[i]->calibrate(values[i])) {
                logLine(logging::kWarning, "Retrying...");
                screen.sendState(kRetryingState);
                return false;
            }
        }
    } else {
        const CalibrationStore& store = CalibrationStore::instance();
        for (IRSensor* sensor : sensors) {
            const std::vector<float> stored = store.getReadings(CalibrationType::IR, storeKey(setName, *sensor));
            // The store returns white first and black second, the reverse of the argument order of
            // storeReading() below. Mixing them up would swap the thresholds.
            sensor->whiteThreshold = stored.size() > 0 ? stored[0] : 0.0f;
            sensor->blackThreshold = stored.size() > 1 ? stored[1] : 0.0f;
        }
    }

    logLine(logging::kProgress, "All sensors calibrated successfully.");
    const CalibrationStore& store = CalibrationStore::instance();
    std::string confirm = kConfirmPrefix;
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        const IRSensor& sensor = *sensors[i];
        if (i > 0)
            confirm += ',';
        confirm += R"({"black_thresh":)" + detail::shortNumber(sensor.blackThreshold) + R"(,"white_thresh":)" +
                   detail::shortNumber(sensor.whiteThreshold) + "}";
        // This runs for stored pairs too, so a port that had none gets 0 and 0 written under its
        // key. The message goes out only after the loop, when every store call has returned.
        store.storeReading(sensor.blackThreshold, sensor.whiteThreshold, CalibrationType::IR,
                           storeKey(setName, sensor));
    }
    confirm += kConfirmSuffix;
    screen.sendState(confirm);
    return true;
}

}  // namespace corvin::sensors::ir
