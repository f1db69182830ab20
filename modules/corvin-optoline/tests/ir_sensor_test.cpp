/*
 * Pins down how an IRSensor turns readings into black and white decisions and how it derives its
 * two thresholds from a set of values. Readings come from the shared mock board where the link
 * from port to input matters, and from a ScriptedSensor, which overrides read(), where a test must
 * dictate the sequence. The calibration tests hand their values straight to calibrate() and
 * compare the thresholds, the return value and the complete log record. The board and the log
 * threshold outlive a single test, so the tests that change them set them again before they end.
 */
#include "corvin/sensors/ir/ir_sensor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvin/foundation/logging.hpp"
#include "platform/mock/core/mock_platform.hpp"
#include "scripted_sensor.hpp"

namespace {

using corvin::sensors::ir::IRSensor;
using optoline_test::ScriptedSensor;

// The expected record of each calibration case is built with this source string, and the
// comparison covers the whole record.
constexpr const char* kSource = "/project/modules/corvin-optoline/src/IRSensor";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------- construction

TEST(IRSensorTest, PortRangeIsTheAnalogInputs) {
    EXPECT_NO_THROW(IRSensor(0));
    EXPECT_NO_THROW(IRSensor(5));
    // 6 is the first port above the upper limit and -1 the first below 0. ADD_FAILURE is
    // non-fatal, so an accepted port is reported and the remaining ones are still tried.
    for (int port : {6, -1, 1000}) {
        try {
            IRSensor sensor(port);
            ADD_FAILURE() << "port " << port << " accepted";
        } catch (const std::out_of_range& e) {
            // EXPECT_STREQ compares the characters; EXPECT_EQ on what() would compare pointers.
            EXPECT_STREQ(e.what(), "Port number out of range");
        }
    }
}

TEST(IRSensorTest, NewSensorHasZeroThresholdsAndLogsNothing) {
    // Opened before the sensor exists, so that a record logged during construction would be
    // caught.
    logging::ScopedCapture capture;
    IRSensor sensor(1);
    EXPECT_EQ(sensor.whiteThreshold, 0.0f);
    EXPECT_EQ(sensor.blackThreshold, 0.0f);
    EXPECT_EQ(sensor.getPort(), 1);
    EXPECT_TRUE(capture.records().empty());
}

TEST(IRSensorTest, ReadsTheBoardInputOfItsPort) {
    auto& board = platform::mock::core::MockPlatform::instance();
    IRSensor sensor(2);
    sensor.setCalibration(700.0f, 300.0f);
    board.setAnalogValue(2, 900);
    EXPECT_TRUE(sensor.isOnBlack());
    EXPECT_FALSE(sensor.isOnWhite());
    board.setAnalogValue(2, 100);
    EXPECT_FALSE(sensor.isOnBlack());
    EXPECT_TRUE(sensor.isOnWhite());
    // The board instance outlives this test, so input 2 is not left at the 100 set above.
    board.setAnalogValue(2, 512);
}

// ---------------------------------------------------------------- classification

struct Classification {
    std::string name;
    float black;
    float white;
    int reading;
    bool onBlack;
    bool onWhite;
    // White needs no column: it is expected as 1 minus this value, so 0.25 here means 0.75 there.
    float probabilityOfBlack;
};

// Both comparisons are strict: black means above the black threshold, white means below the white
// one. The probability is the ramp (reading - white) / (black - white), held within 0 and 1: (350
// - 200) / (800 - 200) = 0.25. Where black is not above white there is no ramp, and the
// probability steps from 0 to 1 just above white, which also avoids 0 / 0 for equal thresholds.
// With swapped thresholds, 500 is therefore on black and on white at once, with probability 0.
TEST(IRSensorTest, ClassifiesEachReadingAgainstTheThresholds) {
    // clang-format off
    const std::vector<Classification> cases = {
        {"new sensor, reading 0",           0, 0,     0, false, false, 0.0f},
        {"new sensor, reading 1",           0, 0,     1, true,  false, 1.0f},
        {"new sensor, reading 1023",        0, 0,  1023, true,  false, 1.0f},
        {"middle of the ramp",            800, 200, 500, false, false, 0.5f},
        {"quarter of the ramp",           800, 200, 350, false, false, 0.25f},
        {"at white",                      800, 200, 200, false, false, 0.0f},
        {"just below white",              800, 200, 199, false, true,  0.0f},
        {"at black",                      800, 200, 800, false, false, 1.0f},
        {"just above black",              800, 200, 801, true,  false, 1.0f},
        {"equal thresholds, at them",     400, 400, 400, false, false, 0.0f},
        {"equal thresholds, below",       400, 400, 399, false, true,  0.0f},
        {"equal thresholds, above",       400, 400, 401, true,  false, 1.0f},
        {"swapped, at white",             200, 800, 800, true,  false, 0.0f},
        {"swapped, between",              200, 800, 500, true,  true,  0.0f},
        {"swapped, above white",          200, 800, 801, true,  false, 1.0f},
    };
    // clang-format on
    for (const Classification& c : cases) {
        SCOPED_TRACE(c.name);
        // A script of one reading repeats it without end, so the five queries below see the same
        // value.
        ScriptedSensor sensor(0, {c.reading});
        sensor.setCalibration(c.black, c.white);
        EXPECT_EQ(sensor.isOnBlack(), c.onBlack);
        EXPECT_EQ(sensor.isOnWhite(), c.onWhite);
        EXPECT_FLOAT_EQ(sensor.probabilityOfBlack(), c.probabilityOfBlack);
        EXPECT_FLOAT_EQ(sensor.probabilityOfWhite(), 1.0f - c.probabilityOfBlack);
        EXPECT_TRUE(std::isfinite(sensor.probabilityOfBlack()));
    }
}

TEST(IRSensorTest, SetCalibrationTakesBlackFirstAndChecksNothing) {
    IRSensor sensor(3);
    sensor.setCalibration(800.0f, 200.0f);
    EXPECT_EQ(sensor.blackThreshold, 800.0f);
    EXPECT_EQ(sensor.whiteThreshold, 200.0f);
    // Neither the order of the thresholds nor their range is enforced: black lies below white
    // here, and is negative.
    sensor.setCalibration(-5.0f, 2000.0f);
    EXPECT_EQ(sensor.blackThreshold, -5.0f);
    EXPECT_EQ(sensor.whiteThreshold, 2000.0f);
}

TEST(IRSensorTest, EveryClassificationTakesOneFreshReading) {
    // The readings differ so that a cached one would show: 100 reused by isOnBlack() would give
    // false against 800. readCount() keeps counting when the script wraps round, so an extra read
    // would show too.
    ScriptedSensor sensor(0, {100, 900, 500, 500});
    sensor.setCalibration(800.0f, 200.0f);
    EXPECT_TRUE(sensor.isOnWhite());                     // 100
    EXPECT_TRUE(sensor.isOnBlack());                     // 900
    EXPECT_FLOAT_EQ(sensor.probabilityOfBlack(), 0.5f);  // 500
    EXPECT_FLOAT_EQ(sensor.probabilityOfWhite(), 0.5f);  // 500
    EXPECT_EQ(sensor.readCount(), 4u);
}

// ---------------------------------------------------------------- calibrate

struct Calibration {
    std::string name;
    std::vector<float> values;
    bool accepted;
    // 2 in the accepted rows, 3 in the rejected ones.
    int level;
    std::string text;
    float white = 0.0f;  // thresholds after an accepted calibration
    // The rows give white before black, the reverse of setCalibration(). Rejected rows omit both,
    // since the earlier thresholds must then survive.
    float black = 0.0f;
};

std::vector<float> copies(float v, int n) {
    // Parentheses select the constructor taking a count and a value; braces would mean a list of
    // two elements. A negative n would convert to a huge count.
    return std::vector<float>(static_cast<std::size_t>(n), v);
}

// One low outlier, n readings at each of two levels, one high outlier.
std::vector<float> twoLevelsAndOutliers(float low, int n, float first, float second, float high) {
    // Each outlier is averaged with the level next to it: for n = 7, (0 + 7 * 3000) / 8 = 2625 and
    // (7 * 4000 + 7000) / 8 = 4375. Groups of eight keep these averages exact in float, which the
    // boundary case relies on.
    std::vector<float> values = {low};
    values.insert(values.end(), static_cast<std::size_t>(n), first);
    values.insert(values.end(), static_cast<std::size_t>(n), second);
    values.push_back(high);
    return values;
}

const std::vector<Calibration>& calibrationCases() {
    // To be accepted, values must be present and finite, span at least 500, and form two centroids
    // whose separation reaches both 700 and a quarter of the range. The lower centroid becomes
    // white, the higher black. {0, 100, 650} spans 650, but its centroids 50 and 650 are only 600
    // apart. In the overflow row each value is finite, yet the difference of 6e38 exceeds the
    // largest float and becomes infinite.
    static const std::vector<Calibration> cases = {
        {"no values", {}, false, 3, "Calibration aborted: no values provided."},
        {"one level only", copies(512, 1000), false, 3, "Calibration aborted: insufficient sensor range (0.000000)."},
        {"range just below 500",
         {100, 599.5f},
         false,
         3,
         "Calibration aborted: insufficient sensor range (499.500000)."},
        {"two readings far apart",
         {0, 1000},
         true,
         2,
         "Calibration successful (port 2): whiteThreshold=0.000000, blackThreshold=1000.000000, "
         "separation=1000.000000, range=1000.000000",
         0,
         1000},
        {"centroids too close",
         {0, 100, 650},
         false,
         3,
         "Calibration aborted: centroids too close (white=50.000000, black=650.000000, separation=600.000000, "
         "range=650.000000)."},
        // A range of exactly 500 passes the range test and then meets the 700 limit.
        {"range of exactly 500",
         {0, 500},
         false,
         3,
         "Calibration aborted: centroids too close (white=0.000000, black=500.000000, separation=500.000000, "
         "range=500.000000)."},
        {"separation of exactly 700",
         {100, 800},
         true,
         2,
         "Calibration successful (port 2): whiteThreshold=100.000000, blackThreshold=800.000000, "
         "separation=700.000000, range=700.000000",
         100,
         800},
        // Wider than a 10-bit input: the separation (about 855) is above 700 but below a
        // quarter of the range (900).
        {"quarter of a wide range", twoLevelsAndOutliers(0, 50, 1000, 1800, 3600), false, 3,
         "Calibration aborted: centroids too close (white=980.392151, black=1835.294067, separation=854.901917, "
         "range=3600.000000)."},
        // Centres 2625 and 4375: a separation of exactly a quarter of the range passes.
        {"separation of exactly a quarter of the range", twoLevelsAndOutliers(0, 7, 3000, 4000, 7000), true, 2,
         "Calibration successful (port 2): whiteThreshold=2625.000000, blackThreshold=4375.000000, "
         "separation=1750.000000, range=7000.000000",
         2625, 4375},
        {"simulated tape crossing",
         {1023, 1023, 0, 1023, 1023, 1023, 0, 1023},
         true,
         2,
         "Calibration successful (port 2): whiteThreshold=0.000000, blackThreshold=1023.000000, "
         "separation=1023.000000, range=1023.000000",
         0,
         1023},
        {"negative port digits",
         {-1000, 0},
         true,
         2,
         "Calibration successful (port 2): whiteThreshold=-1000.000000, blackThreshold=0.000000, "
         "separation=1000.000000, range=1000.000000",
         -1000,
         0},
        {"NaN first", {kNaN, 0, 1023}, false, 3, "Calibration aborted: non-finite sensor value."},
        {"NaN later", {0, 1023, kNaN}, false, 3, "Calibration aborted: non-finite sensor value."},
        {"infinity", {0, kInf}, false, 3, "Calibration aborted: non-finite sensor value."},
        {"minus infinity", {-kInf, 1023}, false, 3, "Calibration aborted: non-finite sensor value."},
        {"range overflows", {-3e38f, 3e38f}, false, 3, "Calibration aborted: non-finite sensor value."},
    };
    return cases;
}

TEST(IRSensorTest, CalibrateAcceptsOrRejectsWithOneLogLine) {
    for (const Calibration& c : calibrationCases()) {
        SCOPED_TRACE(c.name);
        IRSensor sensor(2);
        // Neither value occurs among the expected results, so a rejected calibration that wrote a
        // threshold, or an accepted one that did not, is noticed.
        sensor.setCalibration(333.0f, 111.0f);
        logging::ScopedCapture capture;
        EXPECT_EQ(sensor.calibrate(c.values), c.accepted);
        const auto records = capture.records();
        // Fatal, because the next line indexes records[0].
        ASSERT_EQ(records.size(), 1u);
        // The extra parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        EXPECT_EQ(records[0], (logging::Record{c.level, kSource, c.text}));
        if (c.accepted) {
            EXPECT_EQ(sensor.whiteThreshold, c.white);
            EXPECT_EQ(sensor.blackThreshold, c.black);
        } else {
            EXPECT_EQ(sensor.whiteThreshold, 111.0f);
            EXPECT_EQ(sensor.blackThreshold, 333.0f);
        }
    }
}

TEST(IRSensorTest, FailedCalibrationKeepsTheEarlierThresholds) {
    IRSensor sensor(4);
    ASSERT_TRUE(sensor.calibrate({0, 1000}));
    // This input is rejected only after its centroids are known, the next one for its NaN; neither
    // may touch the thresholds.
    EXPECT_FALSE(sensor.calibrate({0, 100, 650}));
    EXPECT_FALSE(sensor.calibrate({kNaN, 0, 1000}));
    EXPECT_EQ(sensor.whiteThreshold, 0.0f);
    EXPECT_EQ(sensor.blackThreshold, 1000.0f);
}

TEST(IRSensorTest, QuietLogLevelsStillCalibrate) {
    const int threshold = logging::threshold();
    // Above levels 2 and 3, the ones calibrate() logs with.
    logging::set_threshold(100);
    IRSensor sensor(0);
    EXPECT_TRUE(sensor.calibrate({0, 1000}));
    EXPECT_FALSE(sensor.calibrate({}));
    // The checks above are non-fatal, so a failed one still reaches this restore.
    logging::set_threshold(threshold);
    EXPECT_EQ(sensor.blackThreshold, 1000.0f);
}

// ---------------------------------------------------------------- statistics

TEST(IRSensorTest, StatisticsUsePopulationVariance) {
    // The squared deviations from 2.5 sum to 5; dividing by the count of 4 gives 1.25, where a
    // sample variance would divide by 3.
    const std::vector<float> values = {1, 2, 3, 4};
    EXPECT_FLOAT_EQ(IRSensor::mean(values), 2.5f);
    EXPECT_FLOAT_EQ(IRSensor::variance(values, 2.5f), 1.25f);
    EXPECT_FLOAT_EQ(IRSensor::stddev(values), std::sqrt(1.25f));
    // Empty input yields 0, not the NaN of 0 / 0.
    EXPECT_EQ(IRSensor::mean({}), 0.0f);
    EXPECT_EQ(IRSensor::variance({}, 3.0f), 0.0f);
    EXPECT_EQ(IRSensor::stddev({}), 0.0f);
    // The given mean is used as it is.
    EXPECT_FLOAT_EQ(IRSensor::variance(values, 0.0f), 7.5f);
}

}  // namespace
