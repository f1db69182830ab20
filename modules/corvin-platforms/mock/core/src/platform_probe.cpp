/*
 * Answers probes of the mock platform from a table of forced failures, puts the shared mock board
 * back to fixed starting values, and creates the mock odometry. The table is a single process-wide
 * object behind its own mutex: the setter and the clear function write it, and probing reads it
 * one component at a time. The board reset also empties the table, so one call undoes both kinds
 * of test setup.
 */
#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "corvin/hal/platform.hpp"
#include "mock_odometry.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace corvin::hal::platform {

namespace {

// Failures forced by tests, one flag per component; they persist across probes.
struct ForcedFailures {
    std::mutex mutex;
    std::array<bool, kComponentCount> failing{};
};

ForcedFailures& mockProbeFailures() {
    static ForcedFailures table;
    return table;
}

bool isForcedToFail(std::size_t index) {
    auto& table = mockProbeFailures();
    // Held for this one read; the index is not checked here, so callers keep it below
    // kComponentCount.
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.failing[index];
}

}  // namespace

ProbeResult Platform::probe(const ProbeOptions& options) {
    ProbeResult result;
    result.ok = true;
    result.components.reserve(kComponentCount);
    for (std::size_t i = 0; i < kComponentCount; ++i) {
        const bool failing = isForcedToFail(i);
        result.components.push_back(
            ComponentStatus{static_cast<Component>(i), !failing, failing ? "mock: forced failure" : "mock: ok"});
        // A failing component is listed in any case, but turns the whole result bad only when it
        // is required.
        if (failing && options.required[i]) {
            result.ok = false;
        }
    }
    return result;
}

void Platform::setMockProbeFailure(Component component, bool fail) {
    const auto index = static_cast<std::size_t>(component);
    // A negative enum value would become a huge unsigned number, so this one comparison covers
    // both ends.
    if (index >= kComponentCount) {
        return;  // not a component of this platform
    }
    auto& table = mockProbeFailures();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.failing[index] = fail;
}

void Platform::resetMockBoard() {
    using ::platform::mock::core::MockPlatform;
    auto& board = MockPlatform::instance();
    // Detached before the motor commands below, so that they change stored state only.
    board.detachSim();
    board.setClockSource({});  // first: a test's clock may throw
    board.setAutoTickEnabled(false);
    board.setAutoTickMaxStep(MockPlatform::kDefaultAutoTickMaxStep);
    for (std::uint8_t ch = 0; ch < MockPlatform::kMotorChannels; ++ch) {
        board.setMotor(ch, ::platform::mock::core::MotorDir::Off, 0);
    }
    for (std::uint8_t ch = 0; ch < MockPlatform::kServoChannels; ++ch) {
        board.setServo(ch, ::platform::mock::core::ServoMode::Disabled, 1500);
    }
    for (std::uint8_t in = 0; in < MockPlatform::kAnalogInputs; ++in) {
        board.setAnalogValue(in, 512);
    }
    for (std::uint8_t in = 0; in < MockPlatform::kDigitalInputs; ++in) {
        board.setDigitalValue(in, false);
    }
    board.setIMUValues(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 9.81f, 0.0f, 0.0f, 1.0f);
    clearMockProbeFailures();
}

void Platform::clearMockProbeFailures() {
    auto& table = mockProbeFailures();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.failing.fill(false);
}

std::shared_ptr<odometry::IOdometry> Platform::createOdometry(std::shared_ptr<kinematics::IKinematics> kinematics) {
    return std::make_shared<::platform::mock::core::MockOdometry>(std::move(kinematics));
}

}  // namespace corvin::hal::platform

extern "C" int nimbat_platform_heartbeat_publish(void) {
    return 1;
}
