#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "corvin/hal/platform.hpp"
#include "mock_odometry.hpp"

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
        if (failing && options.required[i]) {
            result.ok = false;
        }
    }
    return result;
}

void Platform::setMockProbeFailure(Component component, bool fail) {
    const auto index = static_cast<std::size_t>(component);
    if (index >= kComponentCount) {
        return;  // not a component of this platform
    }
    auto& table = mockProbeFailures();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.failing[index] = fail;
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
