#pragma once
// Platform services beside the devices: the self-check probe, the odometry
// factory and the heartbeat.
//
// The probe reports three components in value order; a test can force any of
// them to fail. A forced failure fails the whole probe only when that component
// is required.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvin/odometry/odometry.hpp"

namespace corvin::kinematics {
class IKinematics;
}

namespace corvin::hal::platform {

enum class Component : std::uint8_t { Controller = 0, Motors = 1, Sensors = 2 };

inline constexpr std::size_t kComponentCount = 3;

struct ProbeOptions {
    bool verbose = false;
    std::uint32_t timeoutMs = 1000;
    // One flag per component, in value order.
    std::array<bool, kComponentCount> required{true, true, true};
};

struct ComponentStatus {
    Component component = Component::Controller;
    bool ok = false;
    std::string message;
};

struct ProbeResult {
    bool ok = false;
    std::vector<ComponentStatus> components;
};

class __attribute__((visibility("default"))) Platform {
public:
    Platform() = delete;

    static ProbeResult probe(const ProbeOptions& options);
    // Forces a component's probe entry to fail (or clears it). Values outside
    // the three components are ignored.
    static void setMockProbeFailure(Component component, bool fail);
    static void clearMockProbeFailures();
    // Puts the simulated board back as it starts, for test fixtures: no simulation,
    // default clock, auto-tick off with its default maximum step, motor channels off,
    // servos disabled at 1500, analog inputs 512, digital inputs off, IMU values at
    // their defaults, no forced probe failures. (The simple motor model's positions
    // are not reset.)
    static void resetMockBoard();
    // An odometry over the board's simulation; keeps `kinematics` alive.
    static std::shared_ptr<odometry::IOdometry> createOdometry(std::shared_ptr<kinematics::IKinematics> kinematics);
};

}  // namespace corvin::hal::platform

// Publishes the platform's liveness heartbeat; returns 1 when published (the mock
// board has nothing to publish to and always answers 1).
extern "C" __attribute__((visibility("default"))) int nimbat_platform_heartbeat_publish(void);
