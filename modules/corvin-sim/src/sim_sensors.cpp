// Simulated line and distance sensors, encoders and back-EMF.
#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "corvin/sim/collision.hpp"
#include "corvin/sim/sim_world.hpp"

namespace corvin::sim {
namespace {

constexpr std::uint8_t kLineSensor = 0;
constexpr std::uint8_t kDistanceSensor = 1;
constexpr std::uint16_t kLineBlack = 0;
constexpr std::uint16_t kLineWhite = 1023;
constexpr float kMinDivisor = 1e-9f;

// Rounds half away from zero and saturates at the int range (NaN reads 0), so that a
// wheel that has turned very far or a degenerate calibration cannot overflow.
int roundToIntSaturated(float v) {
    if (std::isnan(v)) {
        return 0;
    }
    const float r = std::round(v);
    // INT_MAX is not representable as float; 2^31 is, and anything at or above it saturates.
    constexpr float kTwo31 = 2147483648.0f;
    if (r >= kTwo31) {
        return INT_MAX;
    }
    if (r < -kTwo31) {
        return INT_MIN;
    }
    return static_cast<int>(r);
}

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

Vec2 SimWorld::sensorWorldPosition(const SensorMount& mount) const {
    const float a = mount.xCm - config.rotationCenterXCm;
    const float b = mount.yCm - config.rotationCenterYCm;
    const float cs = std::cos(pose.theta);
    const float sn = std::sin(pose.theta);
    return Vec2{pose.x + a * cs - b * sn, pose.y + a * sn + b * cs};
}

bool SimWorld::isSensorOnBlackLine(const SensorMount& mount) const {
    const Vec2 p = sensorWorldPosition(mount);
    return map.isOnBlackLine(p.x, p.y);
}

std::uint16_t SimWorld::sampleLineSensor(const SensorEntry& entry) const {
    return isSensorOnBlackLine(entry.mount) ? kLineBlack : kLineWhite;
}

std::uint16_t SimWorld::sampleDistanceSensor(const SensorEntry& entry) const {
    const Vec2 p = sensorWorldPosition(entry.mount);
    const float d = collision::raycastDistanceCm(p.x, p.y, pose.theta + entry.mount.headingRad, entry.mount.maxRangeCm,
                                                 collision::buildCollisionWalls(map));
    return distanceResponse(d, entry.mount.maxRangeCm);
}

std::optional<std::uint16_t> SimWorld::readAnalog(std::uint8_t port) const {
    const auto it = sensors.find(port);
    if (it == sensors.end()) {
        return std::nullopt;
    }
    switch (it->second.kind) {
        case kLineSensor:
            return sampleLineSensor(it->second);
        case kDistanceSensor:
            return sampleDistanceSensor(it->second);
        default:
            return std::nullopt;
    }
}

int SimWorld::motorPositionTicks(std::uint8_t port) const {
    const std::size_t wheel = portToWheelIndex(port);
    if (wheel >= activeWheelCount()) {
        return 0;
    }
    return roundToIntSaturated(wheelAngle[wheel] / std::max(motorMap.ticksToRad, kMinDivisor));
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
    return roundToIntSaturated(v);
}

}  // namespace corvin::sim
