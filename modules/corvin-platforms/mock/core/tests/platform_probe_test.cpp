/*
 * Exercises the mock platform's probe, its forced-failure switches and the heartbeat function.
 * Each probe test sets failures through static Platform calls, probes with a chosen set of
 * required components, and checks the overall verdict, the per-component entries or both. The
 * entries show a forced failure whether or not that component is required; only the verdict
 * depends on the required flags. Forced failures outlive a single probe, so the fixture clears
 * them around every test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvin/hal/platform.hpp"

namespace {

using corvin::hal::platform::Component;
using corvin::hal::platform::Platform;
using corvin::hal::platform::ProbeOptions;

class ProbeTest : public ::testing::Test {
protected:
    // Clearing on both sides keeps a failure forced elsewhere out of this test and this test's own
    // out of the next, even when an assertion ends it early.
    void SetUp() override { Platform::clearMockProbeFailures(); }
    void TearDown() override { Platform::clearMockProbeFailures(); }

    static ProbeOptions requiring(bool c0, bool c1, bool c2) {
        ProbeOptions options;
        options.required = {c0, c1, c2};
        return options;
    }

    static void expectEntries(const std::vector<bool>& okPerComponent, const ProbeOptions& options) {
        const auto result = Platform::probe(options);
        // Fatal because the loop below indexes three entries; it leaves only this helper, so the
        // calling test carries on.
        ASSERT_EQ(result.components.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(result.components[i].component, static_cast<Component>(i));
            EXPECT_EQ(result.components[i].ok, okPerComponent[i]);
            EXPECT_EQ(result.components[i].message, okPerComponent[i] ? "mock: ok" : "mock: forced failure");
        }
    }
};

TEST_F(ProbeTest, ReportsThreeComponentsInOrder) {
    const auto result = Platform::probe(requiring(true, true, true));
    EXPECT_TRUE(result.ok);
    expectEntries({true, true, true}, requiring(true, true, true));
}

TEST_F(ProbeTest, AForcedFailureFailsTheProbeOnlyWhenRequired) {
    struct Case {
        Component forced;
        ProbeOptions options;
        bool ok;
    };
    // With component 1 forced, requiring {true, false, true} still passes, while {false, true,
    // false} fails.
    const Case cases[] = {
        {Component{1}, requiring(true, true, true), false},   {Component{1}, requiring(true, false, true), true},
        {Component{1}, requiring(false, true, false), false}, {Component{0}, requiring(false, true, true), true},
        {Component{2}, requiring(false, false, true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "forced " << int(c.forced));
        // Without this, component 1 from the earlier cases would still be forced in the fourth,
        // which requires it and expects success.
        Platform::clearMockProbeFailures();
        Platform::setMockProbeFailure(c.forced, true);
        EXPECT_EQ(Platform::probe(c.options).ok, c.ok);
        std::vector<bool> expected{true, true, true};
        expected[static_cast<std::size_t>(c.forced)] = false;
        expectEntries(expected, c.options);
    }
}

TEST_F(ProbeTest, FailuresPersistUntilClearedOrUnset) {
    Platform::setMockProbeFailure(Component{0}, true);
    Platform::setMockProbeFailure(Component{2}, true);
    expectEntries({false, true, false}, ProbeOptions{});
    // The second identical probe shows that probing does not use up a forced failure.
    expectEntries({false, true, false}, ProbeOptions{});
    Platform::setMockProbeFailure(Component{0}, false);
    expectEntries({true, true, false}, ProbeOptions{});
    Platform::clearMockProbeFailures();
    expectEntries({true, true, true}, ProbeOptions{});
}

TEST_F(ProbeTest, ComponentValuesOutsideTheTableAreIgnored) {
    // 3 is the first value past the last table index, 2.
    for (int value : {3, 7, 255}) {
        SCOPED_TRACE(value);
        Platform::setMockProbeFailure(static_cast<Component>(value), true);
        expectEntries({true, true, true}, ProbeOptions{});
        EXPECT_TRUE(Platform::probe(ProbeOptions{}).ok);
    }
}

TEST(Heartbeat, AlwaysAnswersOne) {
    EXPECT_EQ(nimbat_platform_heartbeat_publish(), 1);
    EXPECT_EQ(nimbat_platform_heartbeat_publish(), 1);
}

}  // namespace
