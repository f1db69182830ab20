// Simulated line and distance sensors, encoders and back-EMF.
#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "corvin/sim/collision.hpp"
#include "corvin/sim/sim_world.hpp"
#include "wall_index.hpp"

namespace corvin::sim {
namespace {

constexpr std::uint8_t kLineSensor = 0;
constexpr std::uint8_t kDistanceSensor = 1;
constexpr std::uint16_t kLineBlack = 0;
constexpr std::uint16_t kLineWhite = 1023;
constexpr float kMinDivisor = 1e-9f;

// Truncates a reading towards zero, at least 0 (and within the 16-bit range).
std::uint16_t truncatedReading(float v) {
    if (!(v > 0.0f)) {
        return 0;
    }
    return static_cast<std::uint16_t>(std::min(v, 65535.0f));
}

// Response curve of the infrared distance sensor over the distance seen, cm.
std::uint16_t distanceResponse(float d, float maxRangeCm) {
    if (d >= maxRangeCm) {
        return 275;  // nothing within range
    }
    if (d >= 45.0f) {
        return 188;
    }
    if (d <= 3.0f) {
        return truncatedReading(d * 242.5f);
    }
    if (d <= 10.0f) {
        return 727;
    }
    const float c = d * 0.0444f - 1.2222f;
    return truncatedReading(307.75f - 279.3f * c + 180.9f * (c * c));
}

}  // namespace

void SimWorld::attachLineSensor(std::uint8_t port, float xCm, float yCm, std::string name) {
    sensors[port] = SensorEntry{kLineSensor, SensorMount{std::move(name), xCm, yCm, port, 0.0f, 0.0f, 100.0f}};
}

void SimWorld::attachDistanceSensor(std::uint8_t port, float xCm, float yCm, float headingRad, float maxRangeCm,
                                    std::string name) {
    sensors[port] =
        SensorEntry{kDistanceSensor, SensorMount{std::move(name), xCm, yCm, port, 0.0f, headingRad, maxRangeCm}};
}

void SimWorld::detachSensor(std::uint8_t port) {
    sensors.erase(port);
}

namespace {

// Where `mount` lies on the table at `pose`; cs and sn are cos and sin of its heading.
// (Here rather than in the readings' calls: the readings are what a robot program polls.)
inline Vec2 positionAt(const Pose2D& pose, const RobotConfig& config, const SensorMount& mount, float cs, float sn) {
    const float a = mount.xCm - config.rotationCenterXCm;
    const float b = mount.yCm - config.rotationCenterYCm;
    return Vec2{pose.x + a * cs - b * sn, pose.y + a * sn + b * cs};
}

}  // namespace

Vec2 SimWorld::sensorWorldPosition(const SensorMount& mount) const {
    float cs = 0.0f;
    float sn = 0.0f;
    headingCosSin(cs, sn);
    return positionAt(pose, config, mount, cs, sn);
}

void SimWorld::headingCosSin(float& cs, float& sn) const {
    (*scratch_).trig.of(pose.theta, cs, sn);
}

bool SimWorld::isSensorOnBlackLine(const SensorMount& mount) const {
    float cs = 0.0f;
    float sn = 0.0f;
    headingCosSin(cs, sn);
    const Vec2 p = positionAt(pose, config, mount, cs, sn);
    const collision::MapIndex& index = mapIndex();
    collision::NearbyCache& nearby = (*scratch_).nearby;
    nearby.follow(index);
    return index.isOnLine(p.x, p.y, nearby.lines);
}

std::uint16_t SimWorld::sampleLineSensor(const SensorEntry& entry) const {
    return isSensorOnBlackLine(entry.mount) ? kLineBlack : kLineWhite;
}

std::uint16_t SimWorld::sampleDistanceSensor(const SensorEntry& entry) const {
    float cs = 0.0f;
    float sn = 0.0f;
    headingCosSin(cs, sn);
    const Vec2 p = positionAt(pose, config, entry.mount, cs, sn);
    const float angle = pose.theta + entry.mount.headingRad;
    float ca = cs;  // a sensor looking straight ahead
    float sa = sn;
    if (std::bit_cast<std::uint32_t>(angle) != std::bit_cast<std::uint32_t>(pose.theta)) {
        ca = std::cos(angle);
        sa = std::sin(angle);
    }
    const collision::MapIndex& index = mapIndex();
    collision::NearbyCache& nearby = (*scratch_).nearby;
    nearby.follow(index);
    const float d = nearby.rays.raycast(index.walls, p.x, p.y, ca, sa, entry.mount.maxRangeCm);
    return distanceResponse(d, entry.mount.maxRangeCm);
}

int SimWorld::analogReading(std::uint8_t port) const {
    const SensorEntry* entry = sensors.get(port);
    if (entry == nullptr) {
        return -1;
    }
    if (entry->kind == kDistanceSensor) {
        return sampleDistanceSensor(*entry);
    }
    if (entry->kind == kLineSensor) {
        return sampleLineSensor(*entry);
    }
    return -1;
}

int SimWorld::motorPositionTicks(std::uint8_t port) const {
    const std::size_t wheel = portToWheelIndex(port);
    if (wheel >= activeWheelCount()) {
        return 0;
    }
    return collision::roundHalfAwaySaturated(wheelAngle[wheel] / std::max(motorMap.ticksToRad, kMinDivisor));
}

int SimWorld::motorBemf(std::uint8_t port) const {
    const std::size_t wheel = portToWheelIndex(port);
    if (wheel >= activeWheelCount()) {
        return 0;
    }
    float v = wheelOmega[wheel] / std::max(motorMap.ticksToRad * motorMap.velocityScale, kMinDivisor);
    if (motorMap.bemfNoiseStd > 0.0f) {
        v += motorMap.bemfNoiseStd * noise(rng);
    }
    return collision::roundHalfAwaySaturated(v);
}

}  // namespace corvin::sim
