#include "corvin/sim/sim_world.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "corvin/sim/collision.hpp"
#include "wall_index.hpp"

namespace corvin::sim {
namespace {

constexpr float kSpeedEpsilon = 1e-4f;
constexpr float kStictionMargin = 1e-6f;
constexpr float kMinTau = 1e-4f;
constexpr float kMinDt = 1e-6f;
constexpr float kMinTrack = 1e-4f;
constexpr std::size_t kMaxPort = 3;

}  // namespace

float wrapAngle(float angleRad) {
    return collision::wrapHeading(angleRad);
}

int roundToIntSaturated(float value) {
    return collision::roundHalfAwaySaturated(value);
}

SimWorld::SimWorld() = default;

SimWorld::Scratch::Scratch() : scratch_(std::make_unique<collision::QueryScratch>()) {}
SimWorld::Scratch::Scratch(const Scratch&) : Scratch() {}
SimWorld::Scratch& SimWorld::Scratch::operator=(const Scratch&) {
    *scratch_ = collision::QueryScratch{};
    return *this;
}
SimWorld::Scratch::~Scratch() = default;

void SimWorld::holdReports(bool hold) {
    holdingReports_ = hold;
}

std::string SimWorld::takeHeldReports() {
    return std::exchange(heldReports_, std::string());
}

void SimWorld::report(const std::string& line) {
    constexpr std::size_t kMaxHeldReports = 64 * 1024;
    if (!holdingReports_) {
        std::fputs(line.c_str(), stderr);
    } else if (heldReports_.size() + line.size() <= kMaxHeldReports) {
        heldReports_ += line;
    }
}

namespace {

// A robot of no or unbounded size, wheel or track makes the pose non-finite on its first
// turning step; such a geometry is refused before anything changes.
void requireSoundGeometry(const RobotConfig& c) {
    const auto positive = [](float value, const char* name) {
        if (!(std::isfinite(value) && value > 0.0f)) {
            throw std::invalid_argument(std::string("RobotConfig: ") + name + " must be finite and > 0");
        }
    };
    const auto finite = [](float value, const char* name) {
        if (!std::isfinite(value)) {
            throw std::invalid_argument(std::string("RobotConfig: ") + name + " must be finite");
        }
    };
    positive(c.widthCm, "width_cm");
    positive(c.lengthCm, "length_cm");
    finite(c.rotationCenterXCm, "rotation_center_x_cm");
    finite(c.rotationCenterYCm, "rotation_center_y_cm");
    positive(c.wheelRadiusM, "wheel_radius_m");
    positive(c.trackWidthM, "track_width_m");
    positive(c.wheelbaseM, "wheelbase_m");
}

}  // namespace

void SimWorld::configure(const RobotConfig& robotConfig, const SimMotorMap& motors) {
    requireSoundGeometry(robotConfig);
    config = robotConfig;
    motorMap = motors;
    portTargetOmega.fill(0.0f);
    wheelOmega.fill(0.0f);
    wheelAngle.fill(0.0f);
    yawRate = 0.0f;
}

void SimWorld::setMap(corvin::map::WorldMap newMap) {
    map = std::move(newMap);
    (*scratch_).nearby.forget();
    mapIndex_.reset();
}

const collision::MapIndex& SimWorld::rebuildMapIndex() const {
    (*scratch_).nearby.forget();
    mapIndex_ = std::make_shared<const collision::MapIndex>(map);
    indexedSegments_ = map.segments.data();
    indexedSegmentCount_ = map.segments.size();
    indexedWidthCm_ = map.widthCm;
    indexedHeightCm_ = map.heightCm;
    return *mapIndex_;
}

namespace {

// Asks the kernel to map the whole pages within [begin, end) writable at once, where it
// offers that. Fresh memory otherwise costs one page fault per 4 KiB on first touch,
// which on a virtual machine can take longer than a hundred ticks. The contents stay
// as they are; a kernel without the request leaves the pages to be faulted in as
// usual.
void mapPagesAhead(void* begin, void* end) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t kPage = 4096;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) & ~(kPage - 1);
    if (first < last) {
        static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE));
    }
#else
    static_cast<void>(begin);
    static_cast<void>(end);
#endif
}

}  // namespace

void SimWorld::growTrail() {
    // Small trails grow as any vector does; a long one moves into a block twice its size
    // whose pages are mapped before the copy, instead of faulting them in one by one
    // while copying and then while appending.
    constexpr std::size_t kMappedAheadFrom = 16384;  // poses (192 KiB)
    if (trail.capacity() < kMappedAheadFrom) {
        trail.reserve(std::max<std::size_t>(2 * trail.capacity(), 64));
        return;
    }
    std::vector<Pose2D> grown;
    grown.reserve(2 * trail.capacity());
    mapPagesAhead(grown.data(), grown.data() + grown.capacity());
    grown.assign(trail.begin(), trail.end());
    trail.swap(grown);
}

void SimWorld::setPose(const Pose2D& newPose) {
    if (!isFinite(newPose)) {
        throw std::invalid_argument("SimWorld::setPose: pose must be finite");
    }
    pose = newPose;
    trail.clear();
    trail.push_back(newPose);
}

void SimWorld::setMotorCommand(std::uint8_t port, int percent) {
    if (port > kMaxPort) {
        return;
    }
    const float clamped = static_cast<float>(std::clamp(percent, -100, 100));
    const float target = clamped / 100.0f * motorMap.maxWheelOmega;
    if (std::isfinite(target)) {
        portTargetOmega[port] = target;
    }
}

void SimWorld::setMotorVelocityCommand(std::uint8_t port, int ticksPerPeriod) {
    if (port > kMaxPort) {
        return;
    }
    const float target = static_cast<float>(ticksPerPeriod) * motorMap.ticksToRad * motorMap.velocityScale;
    if (std::isfinite(target)) {
        portTargetOmega[port] = target;
    }
}

std::size_t SimWorld::activeWheelCount() const {
    return motorMap.driveKind == 1 ? 4 : 2;
}

std::uint8_t SimWorld::wheelPort(std::size_t wheel) const {
    if (motorMap.driveKind == 1) {
        return wheel < 4 ? motorMap.wheelPorts[wheel] : std::uint8_t{0};
    }
    return wheel == 0 ? motorMap.leftPort : motorMap.rightPort;
}

bool SimWorld::wheelInverted(std::size_t wheel) const {
    if (motorMap.driveKind == 1) {
        return wheel < 4 && motorMap.wheelInverted[wheel];
    }
    return wheel == 0 ? motorMap.leftInverted : motorMap.rightInverted;
}

std::size_t SimWorld::portToWheelIndex(std::uint8_t port) const {
    if (motorMap.driveKind == 1) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (motorMap.wheelPorts[i] == port) {
                return i;
            }
        }
        return kNoWheel;
    }
    if (motorMap.leftPort == port) {
        return 0;
    }
    if (motorMap.rightPort == port) {
        return 1;
    }
    return kNoWheel;
}

float SimWorld::targetOmega(std::size_t wheel) const {
    const std::uint8_t port = wheelPort(wheel);
    if (port > kMaxPort) {
        return 0.0f;
    }
    const float target = portTargetOmega[port];
    return wheelInverted(wheel) ? -target : target;
}

namespace {

// Found out when the library is loaded, so that a tick asks no guard (read before that,
// it is false, and the SSE code gives the same results).
const bool kHasAvx = collision::processorHasAvx();

}  // namespace

void SimWorld::tick(float dt) {
    if (kHasAvx) {
        tickAvx(dt);
    } else {
        tickSse(dt);
    }
}

// AVX code needs no register copies for its three-operand instructions: fewer instructions
// for the same operations in the same order. No fused multiply-add: that is a separate
// extension, and never used.
void SimWorld::tickSse(float dt) {
    advance(dt, false);
}

[[CORVIN_SIM_TARGET_AVX]] void SimWorld::tickAvx(float dt) {
    advance(dt, true);
}

[[gnu::always_inline]] inline void SimWorld::advance(float dt, bool avx) {
    if (!std::isfinite(dt) || dt <= 0.0f) {
        return;
    }

    // Wheels: first-order response towards the target with friction and stiction.
    // The same dt and time constant tick after tick: the factor is worked out once.
    if (!(dt == responseDt_ && motorMap.motorTau == responseTau_)) {
        responseDt_ = dt;
        responseTau_ = motorMap.motorTau;
        responseFactor_ = (1.0f - std::exp(-dt / std::max(motorMap.motorTau, kMinTau))) / std::max(dt, kMinDt);
    }
    const float k = responseFactor_;
    const std::size_t wheels = activeWheelCount();
    for (std::size_t i = 0; i < wheels; ++i) {
        const float target = targetOmega(i);
        const float w = wheelOmega[i];
        const float drive = k * (target - w);
        float f = 0.0f;
        if (std::fabs(w) > kSpeedEpsilon) {
            f = w < 0.0f ? -motorMap.coulombFriction : motorMap.coulombFriction;
        } else if (std::fabs(target) > kSpeedEpsilon) {
            f = target < 0.0f ? -motorMap.coulombFriction : motorMap.coulombFriction;
        }
        float next = 0.0f;
        const bool stuck = std::fabs(w) <= kSpeedEpsilon && std::fabs(f) + kStictionMargin >= std::fabs(drive);
        if (!stuck) {
            next = w + dt * (drive - motorMap.viscousDamping * w - f);
            if (std::fabs(target) <= kSpeedEpsilon && w * next < 0.0f) {
                next = 0.0f;  // a coasting wheel stops instead of reversing
            }
        }
        // An unstable motor model (e.g. heavy damping with a long step) must not poison
        // the wheel state: such a wheel stops.
        if (!std::isfinite(next)) {
            next = 0.0f;
        }
        wheelOmega[i] = next;
        const float angle = wheelAngle[i] + next * dt;
        if (std::isfinite(angle)) {
            wheelAngle[i] = angle;
        }
    }

    // Chassis velocity: vx in m/s, vy already in cm/s, yaw in rad/s.
    const float r = config.wheelRadiusM;
    const float trackW = std::max(config.trackWidthM, kMinTrack);
    const float baseL = std::max(config.wheelbaseM, kMinTrack);
    float vx = 0.0f;
    float vy = 0.0f;
    float yaw = 0.0f;
    const auto& w = wheelOmega;
    if (motorMap.driveKind == 1) {
        vx = (w[0] + w[1] + w[2] + w[3]) * r * 0.25f;
        vy = (w[0] - w[1] - w[2] + w[3]) * r * 0.25f * 100.0f;
        yaw = (-w[0] + w[1] - w[2] + w[3]) * r / ((baseL + trackW) * 0.5f * 4.0f);
    } else {
        vx = r * 0.5f * (w[0] + w[1]);
        yaw = r / trackW * (w[1] - w[0]);
    }
    yawRate = std::isfinite(yaw) ? yaw : 0.0f;

    // Explicit Euler step with the heading before the step.
    collision::QueryScratch& scratch = *scratch_;
    float cs = 0.0f;
    float sn = 0.0f;
    scratch.trig.of(pose.theta, cs, sn);
    const Pose2D candidate{pose.x + dt * (100.0f * vx * cs - vy * sn), pose.y + dt * (100.0f * vx * sn + vy * cs),
                           collision::wrapHeading(pose.theta + yaw * dt)};

    // A step that overflows leaves the robot where it is.
    if (isFinite(candidate)) {
        const collision::MapIndex& index = mapIndex();
        if (index.walls.empty()) {
            pose = candidate;
        } else {
            scratch.nearby.follow(index);
            // Nearly every tick's move is one step of the collision step: that one goes
            // straight to the pose; the others gather their poses in stepPath_.
            const auto oneStep = avx ? &collision::simulateOneStepSegmentAvx : &collision::simulateOneStepSegmentSse;
            if (!oneStep(pose, candidate, config, index.walls, scratch.nearby.collision, scratch.trig)) {
                std::optional<Pose2D> truncatedAt;
                collision::simulateSegmentInto(pose, candidate, config, index.walls, scratch.nearby.collision,
                                               scratch.trig, stepPath_, truncatedAt);
                if (truncatedAt) {
                    report(collision::iterationLimitReport(*truncatedAt));
                }
                if (!stepPath_.empty()) {
                    pose = stepPath_.back();
                }
            }
        }
    }
    if (trail.size() == trail.capacity()) {
        growTrail();
    }
    trail.push_back(pose);
}

}  // namespace corvin::sim
