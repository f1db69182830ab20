/*
 * Exercises the joint calibration with scripted sensors, a calibration file in a scratch directory
 * and, in the last test, the mock board. The tests compare what a run leaves behind: the lists of
 * readings, the sensors' thresholds, the log lines, the screen states in order and the stored
 * pairs. Screen and board are shared by the whole process, so the fixture resets the screen before
 * each test and the board test puts its port back. Sampling runs in real time, so elapsed times
 * are checked as bounds.
 */
#include "corvin/sensors/ir/ir_sensor_calibration.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comma_locale.hpp"
#include "corvin/calibration_store/calibration_store.hpp"
#include "corvin/foundation/logging.hpp"
#include "corvin/hal/screen_render.hpp"
#include "platform/mock/core/mock_platform.hpp"
#include "platform/mock/core/screen_states.hpp"
#include "scripted_sensor.hpp"

namespace {

namespace fs = std::filesystem;
using corvin::calibration_store::CalibrationStore;
using corvin::calibration_store::CalibrationType;
using corvin::hal::screen_render::ScreenRender;
using corvin::sensors::ir::IRSensor;
using corvin::sensors::ir::IRSensorCalibration;
using optoline_test::ScriptedSensor;
using Clock = std::chrono::steady_clock;

constexpr const char* kSource = "/project/modules/corvin-optoline/src/IRSensorCalibration";
constexpr const char* kSensorSource = "/project/modules/corvin-optoline/src/IRSensor";
constexpr const char* kReadData = R"({"type":"IR","state":"readData"})";
constexpr const char* kRetrying = R"({"type":"IR","state":"retrying"})";
// A relative name, so it resolves inside the test's own directory. Tests look for it to see that
// nothing was stored, or put a directory in its place to make storing fail.
constexpr const char* kFile = "tovrel.calibration.yml";

// Each test runs in a working directory of its own, so the calibration file it
// writes is its own; the screen's recorded states start empty.
class CalibrationTest : public ::testing::Test {
protected:
    // The process id keeps test processes running at the same time apart, and remove_all clears
    // what a crashed run with the same id may have left. The setting starts as "main", so a later
    // "calibrate_sensors" can only come from the call under test.
    void SetUp() override {
        previous_ = fs::current_path();
        dir_ = fs::temp_directory_path() / ("optoline-test-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
        ScreenRender::instance().setCurrentScreenSetting("main");
        platform::mock::core::clearScreenStates();
    }
    // The working directory is restored first, so that the process is no longer inside the
    // directory being removed.
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }

    static std::vector<std::string> states() { return platform::mock::core::recentScreenStates(); }

    static std::string fileText() {
        std::ifstream in(kFile);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Levels and texts of the captured lines from one source.
    static std::vector<std::string> linesFrom(const std::vector<logging::Record>& records, const char* source) {
        std::vector<std::string> lines;
        for (const auto& r : records)
            if (r.source == source)
                lines.push_back(std::to_string(r.level) + " " + r.text);
        return lines;
    }

private:
    fs::path previous_;
    fs::path dir_;
};

// The result only borrows: the vector of owners must outlive every use of these pointers.
std::vector<IRSensor*> pointers(const std::vector<std::unique_ptr<ScriptedSensor>>& sensors) {
    std::vector<IRSensor*> out;
    for (const auto& s : sensors)
        out.push_back(s.get());
    return out;
}

// ---------------------------------------------------------------- collectValues

TEST_F(CalibrationTest, DurationsThatReadNothingReturnAtOnce) {
    // The list covers each way to an immediate deadline: zero, negative, a positive 0.9 ms that is
    // below one whole millisecond, and the three values that are not finite. Positive infinity
    // belongs here too; it does not mean sampling without end.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float duration : {0.0f, -1.0f, 0.0009f, nan, inf, -inf}) {
        SCOPED_TRACE(duration);
        ScriptedSensor a(0);
        ScriptedSensor b(1);
        const auto start = Clock::now();
        const auto values = IRSensorCalibration::collectValues({&a, &b}, duration);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
        // The outer list keeps one entry per sensor even when nothing was read, which
        // calibrateSensors() relies on to tell "no readings" from "no sensors".
        ASSERT_EQ(values.size(), 2u);
        EXPECT_TRUE(values[0].empty());
        EXPECT_TRUE(values[1].empty());
        EXPECT_EQ(a.readCount(), 0u);
    }
}

TEST_F(CalibrationTest, EveryListHasTheSameNumberOfReadingsInSensorOrder) {
    // The script starts over when it runs out, as the expected 1 + i % 3 shows: a fourth reading
    // is 1 again. Different scripts for the two sensors would expose lists that were swapped.
    ScriptedSensor a(0, {1, 2, 3});
    ScriptedSensor b(1, {700});
    logging::ScopedCapture capture;
    const auto start = Clock::now();
    const auto values = IRSensorCalibration::collectValues({&a, &b}, 0.1f);
    const auto elapsed = Clock::now() - start;
    // A lower bound only, since the last pass may run beyond the deadline and a busy machine may
    // stretch each sleep.
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    ASSERT_EQ(values.size(), 2u);
    // Two sensors take at least 20 ms a pass, so 0.1 s holds at most five passes.
    EXPECT_GE(values[0].size(), 1u);
    EXPECT_LE(values[0].size(), 5u);
    EXPECT_EQ(values[0].size(), values[1].size());
    for (std::size_t i = 0; i < values[0].size(); ++i) {
        EXPECT_EQ(values[0][i], static_cast<float>(1 + i % 3));
        EXPECT_EQ(values[1][i], 700.0f);
    }
    EXPECT_EQ(linesFrom(capture.records(), kSource), std::vector<std::string>{"2 Collecting Sensor Values"});
}

// 0.001 s is just enough for one whole millisecond, so sampling is allowed. A pass over two
// sensors sleeps at least 20 ms, which rules out a second one; none at all is accepted too,
// because the thread may be held up past the deadline before the first check.
TEST_F(CalibrationTest, OneMillisecondRunsAtMostOnePass) {
    ScriptedSensor a(0);
    ScriptedSensor b(1);
    const auto values = IRSensorCalibration::collectValues({&a, &b}, 0.001f);
    EXPECT_LE(values[0].size(), 1u);
    EXPECT_EQ(values[0].size(), values[1].size());
}

// With nothing to read, collectValues() sleeps until the deadline instead of spinning through
// empty passes, so the full 200 ms must go by.
TEST_F(CalibrationTest, NoSensorsStillWaitOutTheDuration) {
    const auto start = Clock::now();
    const auto values = IRSensorCalibration::collectValues({}, 0.2f);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(values.empty());
}

// A sensor whose reading takes longer than the whole sampling time.
class SlowSensor : public ScriptedSensor {
public:
    using ScriptedSensor::ScriptedSensor;
    int read() const override {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return ScriptedSensor::read();
    }
};

TEST_F(CalibrationTest, TheDeadlineEndsOnlyWholePasses) {
    // The deadline passes during the first sensor's reading; the pass still reads the second.
    SlowSensor slow(0, {1});
    ScriptedSensor quick(1, {2});
    const auto values = IRSensorCalibration::collectValues({&slow, &quick}, 0.2f);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], std::vector<float>{1.0f});
    EXPECT_EQ(values[1], std::vector<float>{2.0f});
}

// A sensor that gives up after a few readings ends an otherwise endless sampling.
class GivingUpSensor : public ScriptedSensor {
public:
    using ScriptedSensor::ScriptedSensor;
    // The throw comes before the delegated read, so the fourth call fails without being counted
    // and readCount() stays at 3.
    int read() const override {
        if (readCount() >= 3)
            throw std::runtime_error("enough");
        return ScriptedSensor::read();
    }
};

// 1e10 s is 1e19 ns, more than a 64-bit count holds, and the two larger values already become
// infinite when turned into milliseconds. All of them must saturate to the latest time point. An
// overflow to a past deadline would return without reading, and the expected exception would not
// come.
TEST_F(CalibrationTest, HugeDurationsSampleUntilStoppedInsteadOfOverflowing) {
    for (float duration : {1e10f, 3e38f, std::numeric_limits<float>::max()}) {
        SCOPED_TRACE(duration);
        GivingUpSensor sensor(0);
        EXPECT_THROW(IRSensorCalibration::collectValues({&sensor}, duration), std::runtime_error);
        EXPECT_EQ(sensor.readCount(), 3u);
    }
}

// ---------------------------------------------------------------- calibrateSensors

TEST_F(CalibrationTest, SuccessStoresEachPortAndConfirmsInListOrder) {
    // The scripts alternate between two levels, so from the second pass on each list holds both
    // and the centroids are exactly those levels. A single pass would give a range of 0 and fail
    // the calibration.
    std::vector<std::unique_ptr<ScriptedSensor>> sensors;
    sensors.push_back(std::make_unique<ScriptedSensor>(0, std::vector<int>{100, 900}));
    sensors.push_back(std::make_unique<ScriptedSensor>(1, std::vector<int>{80, 950}));
    logging::ScopedCapture capture;
    ASSERT_TRUE(IRSensorCalibration::calibrateSensors(pointers(sensors), 0.1f, false, "default"));

    EXPECT_EQ(ScreenRender::instance().getCurrentScreenSetting(), "calibrate_sensors");
    // In each entry black comes before white, while the stored pair checked further down is white
    // before black.
    EXPECT_EQ(states(), (std::vector<std::string>{kReadData, R"({"type":"IR","state":"confirm","sensors":[)"
                                                             R"({"black_thresh":900,"white_thresh":100},)"
                                                             R"({"black_thresh":950,"white_thresh":80}]})"}));
    const auto lines = linesFrom(capture.records(), kSource);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"2 Collecting Sensor Values", "2 All sensors calibrated successfully."}));
    EXPECT_EQ(linesFrom(capture.records(), kSensorSource),
              (std::vector<std::string>{
                  "2 Calibration successful (port 0): whiteThreshold=100.000000, blackThreshold=900.000000, "
                  "separation=800.000000, range=800.000000",
                  "2 Calibration successful (port 1): whiteThreshold=80.000000, blackThreshold=950.000000, "
                  "separation=870.000000, range=870.000000"}));

    // A separate store object, not the instance the calibration used, must find the pairs under
    // the set name plus port.
    CalibrationStore store;
    EXPECT_EQ(store.getReadings(CalibrationType::IR, "default_port0"), (std::vector<float>{100, 900}));
    EXPECT_EQ(store.getReadings(CalibrationType::IR, "default_port1"), (std::vector<float>{80, 950}));
    EXPECT_EQ(store.getSetNames(CalibrationType::IR), (std::vector<std::string>{"default_port0", "default_port1"}));
}

// The middle sensor is the one that fails: a constant 512 has a range of 0, below the minimum of
// 500. The sensors on either side show what happens before and after a failure.
TEST_F(CalibrationTest, FirstFailureStopsStoresNothingAndSaysRetrying) {
    std::vector<std::unique_ptr<ScriptedSensor>> sensors;
    sensors.push_back(std::make_unique<ScriptedSensor>(0, std::vector<int>{100, 900}));
    sensors.push_back(std::make_unique<ScriptedSensor>(1, std::vector<int>{512}));
    sensors.push_back(std::make_unique<ScriptedSensor>(2, std::vector<int>{0, 1000}));
    // An unlikely pair, black 7 and white 3, so that unchanged values prove the third sensor was
    // never calibrated although its readings of 0 and 1000 would have passed.
    sensors[2]->setCalibration(7.0f, 3.0f);
    logging::ScopedCapture capture;
    EXPECT_FALSE(IRSensorCalibration::calibrateSensors(pointers(sensors), 0.1f, false, "default"));

    EXPECT_EQ(sensors[0]->whiteThreshold, 100.0f);
    EXPECT_EQ(sensors[0]->blackThreshold, 900.0f);
    EXPECT_EQ(sensors[2]->whiteThreshold, 3.0f);
    EXPECT_EQ(sensors[2]->blackThreshold, 7.0f);
    EXPECT_EQ(states(), (std::vector<std::string>{kReadData, kRetrying}));
    EXPECT_EQ(linesFrom(capture.records(), kSource),
              (std::vector<std::string>{"2 Collecting Sensor Values", "3 Retrying..."}));
    // The last line is the one that counts, because the first sensor's success is logged before
    // it.
    EXPECT_EQ(linesFrom(capture.records(), kSensorSource).back(),
              "3 Calibration aborted: insufficient sensor range (0.000000).");
    // The first sensor keeps its new thresholds in memory, but the file must not exist: storing
    // starts only after all sensors have passed.
    EXPECT_FALSE(fs::exists(kFile));
}

// One sensor with an empty list is not the same as no sensors. The outer list has one entry, so
// the call gets as far as calibrate(), which refuses the empty list, and the retrying state
// follows.
TEST_F(CalibrationTest, ZeroDurationFailsAtTheFirstSensor) {
    ScriptedSensor sensor(0);
    logging::ScopedCapture capture;
    EXPECT_FALSE(IRSensorCalibration::calibrateSensors({&sensor}, 0.0f, false, "default"));
    EXPECT_EQ(linesFrom(capture.records(), kSensorSource),
              std::vector<std::string>{"3 Calibration aborted: no values provided."});
    EXPECT_EQ(states(), (std::vector<std::string>{kReadData, kRetrying}));
}

// Without sensors the sampling route fails after waiting, and sends no retrying state. The stored
// route has nothing to look up, so it succeeds with an empty sensor array and never uses its 5 s.
TEST_F(CalibrationTest, NoSensors) {
    logging::ScopedCapture capture;
    const auto start = Clock::now();
    EXPECT_FALSE(IRSensorCalibration::calibrateSensors({}, 0.2f, false, "default"));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(linesFrom(capture.records(), kSource),
              (std::vector<std::string>{"2 Collecting Sensor Values", "3 No sensor values collected."}));
    EXPECT_EQ(states(), std::vector<std::string>{kReadData});
    EXPECT_EQ(ScreenRender::instance().getCurrentScreenSetting(), "calibrate_sensors");

    // Drops the readData state of the first call, so that the next comparison sees only what the
    // second call sends.
    platform::mock::core::clearScreenStates();
    EXPECT_TRUE(IRSensorCalibration::calibrateSensors({}, 5.0f, true, "default"));
    EXPECT_EQ(states(), std::vector<std::string>{R"({"type":"IR","state":"confirm","sensors":[]})"});
}

TEST_F(CalibrationTest, UsePreAppliesStoredPairsAndWritesThemBack) {
    CalibrationStore store;
    // Black is passed first here, yet the pair reads back as 120, 880. The key is the set name
    // "lab" joined to port 0.
    store.storeReading(880.0f, 120.0f, CalibrationType::IR, "lab_port0");
    ScriptedSensor stored(0);
    ScriptedSensor missing(2);
    // Thresholds other than 0, so that the zeros expected below prove they were overwritten and
    // not merely left at their initial value.
    missing.setCalibration(5.0f, 4.0f);
    logging::ScopedCapture capture;
    EXPECT_TRUE(IRSensorCalibration::calibrateSensors({&stored, &missing}, 5.0f, true, "lab"));
    EXPECT_EQ(stored.readCount(), 0u);
    // No sampling, but the screen setting and the success line as after one.
    EXPECT_EQ(ScreenRender::instance().getCurrentScreenSetting(), "calibrate_sensors");
    EXPECT_EQ(linesFrom(capture.records(), kSource),
              std::vector<std::string>{"2 All sensors calibrated successfully."});
    EXPECT_EQ(stored.whiteThreshold, 120.0f);
    EXPECT_EQ(stored.blackThreshold, 880.0f);
    EXPECT_EQ(missing.whiteThreshold, 0.0f);
    EXPECT_EQ(missing.blackThreshold, 0.0f);
    EXPECT_EQ(states(), std::vector<std::string>{R"({"type":"IR","state":"confirm","sensors":[)"
                                                 R"({"black_thresh":880,"white_thresh":120},)"
                                                 R"({"black_thresh":0,"white_thresh":0}]})"});
    EXPECT_EQ(store.getReadings(CalibrationType::IR, "lab_port0"), (std::vector<float>{120, 880}));
    // The fallback zeros are written back like any other pair, so the port that had no entry has
    // one after the call.
    EXPECT_TRUE(store.hasReadings(CalibrationType::IR, "lab_port2"));
    EXPECT_EQ(store.getReadings(CalibrationType::IR, "lab_port2"), (std::vector<float>{0, 0}));
}

// Covers the edges of six significant digits: 1234567 is rounded to 1.23457e+06, 0.0001 is the
// smallest power of ten still written in fixed form, and 0.00001 turns into 1e-05. The stored
// route is used because calibrate() would refuse pairs as close as 0.0001 and 100.125.
TEST_F(CalibrationTest, ConfirmNumbersUseTheShortStreamForm) {
    struct Case {
        float white;
        float black;
        std::string entry;
    };
    const std::vector<Case> cases = {
        {0.0f, 1000.0f, R"({"black_thresh":1000,"white_thresh":0})"},
        {2.25f, 1234567.0f, R"({"black_thresh":1.23457e+06,"white_thresh":2.25})"},
        {-0.5f, 1023.0f, R"({"black_thresh":1023,"white_thresh":-0.5})"},
        {0.0001f, 100.125f, R"({"black_thresh":100.125,"white_thresh":0.0001})"},
        {0.00001f, 512.0f, R"({"black_thresh":512,"white_thresh":1e-05})"},
    };
    CalibrationStore store;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        store.storeReading(c.black, c.white, CalibrationType::IR, "json_port3");
        // The port must be 3 to match the key "json_port3"; with another one the lookup would find
        // nothing and every number would be 0.
        ScriptedSensor sensor(3);
        platform::mock::core::clearScreenStates();
        ASSERT_TRUE(IRSensorCalibration::calibrateSensors({&sensor}, 5.0f, true, "json"));
        EXPECT_EQ(states().back(), R"({"type":"IR","state":"confirm","sensors":[)" + c.entry + "]}");
    }
}

TEST_F(CalibrationTest, TextsIgnoreTheGlobalLocale) {
    const corvin::testing::GlobalCommaLocale comma;
    // Confirms that the comma locale is in force for new streams. Without this the checks below
    // would pass even if the texts did follow the locale.
    ASSERT_EQ((std::ostringstream() << 1000.5).str(), "1.000,5");

    // A black level of 1000 is large enough for digit grouping, so a stream that followed the
    // locale would write 1.000 into the JSON.
    ScriptedSensor sensor(3, {0, 1000});
    ASSERT_TRUE(IRSensorCalibration::calibrateSensors({&sensor}, 0.1f, false, "default"));
    EXPECT_EQ(states().back(), R"({"type":"IR","state":"confirm","sensors":[{"black_thresh":1000,"white_thresh":0}]})");

    logging::ScopedCapture capture;
    // The two clusters are 0 and 1 with mean 0.5, and 1000 to 1003 with mean 1001.5. That makes
    // the separation 1001 and the range 1003, and the halves put a decimal point into the text.
    ASSERT_TRUE(sensor.calibrate({0, 1, 1000, 1001, 1002, 1003}));
    EXPECT_EQ(linesFrom(capture.records(), kSensorSource),
              std::vector<std::string>{"2 Calibration successful (port 3): whiteThreshold=0.500000, "
                                       "blackThreshold=1001.500000, separation=1001.000000, range=1003.000000"});
}

TEST_F(CalibrationTest, AStoreThatCannotWriteEndsTheCallWithoutConfirm) {
    // A directory where the file should be: neither readable as YAML nor replaceable.
    fs::create_directory(kFile);
    ScriptedSensor sensor(0, {100, 900});
    // Any exception will do, since either the YAML library or the store itself may raise it.
    EXPECT_ANY_THROW(IRSensorCalibration::calibrateSensors({&sensor}, 0.05f, false, "default"));
    // The sampling and the calibration succeeded, so readData was sent, but the exception leaves
    // the call before the confirm state and no retrying state takes its place.
    EXPECT_EQ(states(), std::vector<std::string>{kReadData});
    EXPECT_TRUE(fs::is_directory(kFile));
}

// ---------------------------------------------------------------- stored board inputs

TEST_F(CalibrationTest, BoardInputToggledByAnotherThreadCalibratesAndClassifies) {
    auto& board = platform::mock::core::MockPlatform::instance();
    IRSensor sensor(0);
    board.setAnalogValue(0, 100);  // no reading of the 512 left from before
    // Written by this thread and read by the toggler, hence atomic.
    std::atomic<bool> running{true};
    // 3 ms against the 10 ms between reads: the reads see both levels.
    std::thread toggler([&] {
        for (bool high = false; running.load(); high = !high) {
            board.setAnalogValue(0, high ? 900 : 100);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const bool calibrated = IRSensorCalibration::calibrateSensors({&sensor}, 0.3f, false, "default");
    // The toggler is joined before the first assertion: a failing ASSERT returns from the test,
    // and destroying a thread that is still joinable ends the whole program. It would also
    // overwrite the fixed levels set further down.
    running.store(false);
    toggler.join();

    ASSERT_TRUE(calibrated);
    // The board adds a little noise, so a stored 100 may read 99.
    EXPECT_NEAR(sensor.whiteThreshold, 100.0f, 1.0f);
    EXPECT_NEAR(sensor.blackThreshold, 900.0f, 1.0f);
    board.setAnalogValue(0, 950);
    EXPECT_TRUE(sensor.isOnBlack());
    EXPECT_FALSE(sensor.isOnWhite());
    board.setAnalogValue(0, 50);
    EXPECT_TRUE(sensor.isOnWhite());
    EXPECT_FALSE(sensor.isOnBlack());
    board.setAnalogValue(0, 500);
    // With thresholds of 100 and 900 a reading of 500 lies at 400 / 800 = 0.5. One unit of noise
    // moves the result by 1 / 800 = 0.00125, so the tolerance of 0.003 covers about two units.
    EXPECT_NEAR(sensor.probabilityOfBlack(), 0.5f, 0.003f);
    // Puts back the level the port had before, because the board instance outlives this test.
    board.setAnalogValue(0, 512);
}

}  // namespace
