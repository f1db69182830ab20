#include "corvin/foundation/logging.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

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
