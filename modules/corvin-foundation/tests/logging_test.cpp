#include "corvin/foundation/logging.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {
constexpr const char* kSource = "/project/modules/corvin-foundation/tests/logging_test";

struct CountsFormatting {
    int* count;
};
}  // namespace

template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<int> {
    auto format(const CountsFormatting& c, format_context& ctx) const {
        ++*c.count;
        return fmt::formatter<int>::format(*c.count, ctx);
    }
};

TEST(Logging, CaptureRecordsTriples) {
    logging::ScopedCapture capture;
    CORVIN_LOG(2, kSource, "Mock Motor port={} off", 3);
    CORVIN_LOG(3, kSource, "dt={:.6f}s flag={} x={}", 0.5, true, 0.1);
    const std::vector<logging::Record> expected{
        {2, kSource, "Mock Motor port=3 off"},
        {3, kSource, "dt=0.500000s flag=true x=0.1"},
    };
    EXPECT_EQ(capture.records(), expected);
}

TEST(Logging, DisabledLevelBuildsNoText) {
    const int saved = logging::threshold();
    logging::set_threshold(3);
    int formatted = 0;
    CORVIN_LOG(2, kSource, "{}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_FALSE(logging::is_enabled_for(2, kSource));
    EXPECT_TRUE(logging::is_enabled_for(3, kSource));
    testing::internal::CaptureStderr();
    CORVIN_LOG(3, kSource, "{}", CountsFormatting{&formatted});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("[3] ") + kSource + ": 1\n");
    EXPECT_EQ(formatted, 1);
    logging::set_threshold(saved);
}

TEST(Logging, StopCaptureHandsBackAndClears) {
    logging::start_capture();
    logging::log(2, kSource, "one");
    auto records = logging::stop_capture();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(logging::capturing());
    logging::log(2, kSource, "two");
    EXPECT_TRUE(logging::captured().empty());
}

namespace {

// Bytes written to standard error so far (it points at gtest's capture file).
long long stderrBytes() {
    std::fflush(stderr);
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Logs the lines of the batch test: both levels, one below the threshold, one whose
// text holds a NUL (the line ends there, as printf's "%.*s" ends it).
void logBatchLines() {
    logging::log(2, kSource, "Mock Motor port=0 brake");
    logging::log(1, kSource, "below the threshold");
    logging::log(3, kSource, std::string_view("cut\0here", 8));
    logging::log(2, kSource, "Mock Motor port=1 brake");
}

}  // namespace

TEST(Logging, ABatchWritesItsLinesAsLogAloneWouldOnlyWhenItEnds) {
    testing::internal::CaptureStderr();
    logBatchLines();
    const std::string unbatched = testing::internal::GetCapturedStderr();
    ASSERT_EQ(unbatched, std::string("[2] ") + kSource + ": Mock Motor port=0 brake\n[3] " + kSource + ": cut\n[2] " +
                             kSource + ": Mock Motor port=1 brake\n");

    logging::ScopedCapture capture;
    testing::internal::CaptureStderr();
    {
        const logging::LineBatch outer;
        {
            const logging::LineBatch inner;  // nested: the outermost batch writes
            logBatchLines();
        }
        EXPECT_EQ(stderrBytes(), 0);
        // A capture records the lines as they are logged.
        EXPECT_EQ(capture.records().size(), 4u);
        logging::log(3, kSource, "last");
        EXPECT_EQ(stderrBytes(), 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), unbatched + "[3] " + kSource + ": last\n");

    // Once the batch has ended, lines are written at once again.
    testing::internal::CaptureStderr();
    logging::log(2, kSource, "after");
    EXPECT_GT(stderrBytes(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("[2] ") + kSource + ": after\n");
}
