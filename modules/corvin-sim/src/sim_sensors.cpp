// Simulated line and distance sensors, encoders and back-EMF.
#include <algorithm>
#include <array>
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

// Response curve of the infrared distance sensor over the distance seen, cm: one table
// for the plain form and the four-lane form below.
namespace response {
constexpr std::uint16_t kOutOfRange = 275;  // nothing within range
constexpr float kFarCm = 45.0f;
constexpr std::uint16_t kFar = 188;
constexpr float kTouchingCm = 3.0f;
constexpr float kTouchingSlope = 242.5f;
constexpr float kNearCm = 10.0f;
constexpr std::uint16_t kNear = 727;
// In between: a + b c + e c^2 with c = d s - o.
constexpr float kCurveScale = 0.0444f;
constexpr float kCurveOffset = 1.2222f;
constexpr float kCurveA = 307.75f;
constexpr float kCurveB = 279.3f;
constexpr float kCurveE = 180.9f;
}  // namespace response

std::uint16_t distanceResponse(float d, float maxRangeCm) {
    using namespace response;
    if (d >= maxRangeCm) {
        return kOutOfRange;
    }
    if (d >= kFarCm) {
        return kFar;
    }
    if (d <= kTouchingCm) {
        return truncatedReading(d * kTouchingSlope);
    }
    if (d <= kNearCm) {
        return kNear;
    }
    const float c = d * kCurveScale - kCurveOffset;
    return truncatedReading(kCurveA - kCurveB * c + kCurveE * (c * c));
}

#if defined(__SSE2__)
// distanceResponse of four distances at once (d within maxRangeCm, lane by lane), by
// the same operations and without its branches, which guess badly when the sensors see
// different things.
void distanceResponses(__m128 d, __m128 maxRangeCm, std::array<std::uint16_t, 4>& readings) {
    // truncatedReading: 0 unless above 0 (so NaN reads 0), at most 65535, truncated.
    const auto truncated = [](__m128 v) {
        const __m128i whole = _mm_cvttps_epi32(_mm_min_ps(_mm_set1_ps(65535.0f), v));
        return _mm_and_si128(_mm_castps_si128(_mm_cmpgt_ps(v, _mm_setzero_ps())), whole);
    };
    const auto choose = [](__m128 when, __m128i then, __m128i otherwise) {
        const __m128i mask = _mm_castps_si128(when);
        return _mm_or_si128(_mm_and_si128(mask, then), _mm_andnot_si128(mask, otherwise));
    };
    using namespace response;
    const __m128 c = _mm_sub_ps(_mm_mul_ps(d, _mm_set1_ps(kCurveScale)), _mm_set1_ps(kCurveOffset));
    const __m128 curve = _mm_add_ps(_mm_sub_ps(_mm_set1_ps(kCurveA), _mm_mul_ps(_mm_set1_ps(kCurveB), c)),
                                    _mm_mul_ps(_mm_set1_ps(kCurveE), _mm_mul_ps(c, c)));
    // The cases from the last to the first, so that the first that holds has its say.
    __m128i reading = truncated(curve);
    reading = choose(_mm_cmple_ps(d, _mm_set1_ps(kNearCm)), _mm_set1_epi32(kNear), reading);
    reading = choose(_mm_cmple_ps(d, _mm_set1_ps(kTouchingCm)), truncated(_mm_mul_ps(d, _mm_set1_ps(kTouchingSlope))),
                     reading);
    reading = choose(_mm_cmpge_ps(d, _mm_set1_ps(kFarCm)), _mm_set1_epi32(kFar), reading);
    reading = choose(_mm_cmpge_ps(d, maxRangeCm), _mm_set1_epi32(kOutOfRange), reading);
    alignas(16) std::int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), reading);
    for (std::size_t lane = 0; lane < 4; ++lane) {
        readings[lane] = static_cast<std::uint16_t>(lanes[lane]);
    }
}
#endif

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

// A distance sensor's ray at `pose`: where it starts, and the cos and sin of where it
// looks (cs and sn: of the heading).
struct SensorRay {
    Vec2 from;
    float ca;
    float sa;
};

inline SensorRay rayOf(const Pose2D& pose, const RobotConfig& config, const SensorMount& mount, float cs, float sn) {
    SensorRay ray{positionAt(pose, config, mount, cs, sn), cs, sn};  // a sensor looking straight ahead
    const float angle = pose.theta + mount.headingRad;
    if (std::bit_cast<std::uint32_t>(angle) != std::bit_cast<std::uint32_t>(pose.theta)) {
        ray.ca = std::cos(angle);
        ray.sa = std::sin(angle);
    }
    return ray;
}

// The reading of a distance sensor whose ray is cast alone.
inline std::uint16_t readingAlong(const SensorRay& ray, float maxRangeCm, const collision::MapIndex& index,
                                  collision::NearbyPieces& rays) {
    return distanceResponse(rays.raycast(index.walls, ray.from.x, ray.from.y, ray.ca, ray.sa, maxRangeCm), maxRangeCm);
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
    const collision::MapIndex& index = mapIndex();
    collision::NearbyCache& nearby = (*scratch_).nearby;
    nearby.follow(index);
    return readingAlong(rayOf(pose, config, entry.mount, cs, sn), entry.mount.maxRangeCm, index, nearby.rays);
}

int SimWorld::analogReading(std::uint8_t port) const {
    const SensorEntry* entry = sensors.get(port);
    if (entry == nullptr) {
        return -1;
    }
    if (entry->kind == kDistanceSensor) {
        const collision::MapIndex& index = mapIndex();
        const int kept = (*scratch_).nearby.distances.find(port, index, pose, config, entry->mount);
        return kept >= 0 ? kept : castDistanceSensors(port, *entry, index);
    }
    if (entry->kind == kLineSensor) {
        return sampleLineSensor(*entry);
    }
    return -1;
}

int SimWorld::castDistanceSensors(std::uint8_t port, const SensorEntry& entry, const collision::MapIndex& index) const {
    using collision::KeptReadings;
    collision::NearbyCache& nearby = (*scratch_).nearby;
    nearby.follow(index);
    KeptReadings& kept = nearby.distances;
    const KeptReadings::PoseKey key(index, pose, config);
    if (kept.keepsOnly(port)) {  // nothing to cast along
        float cs = 0.0f;
        float sn = 0.0f;
        headingCosSin(cs, sn);
        const std::uint16_t reading =
            readingAlong(rayOf(pose, config, entry.mount, cs, sn), entry.mount.maxRangeCm, index, nearby.rays);
        kept.replaceOnly(key, entry.mount, reading);
        return reading;
    }
    // At a new pose, the sensors read at the pose before are cast along with this one:
    // a polling program reads them all again now.
    std::array<const SensorEntry*, KeptReadings::kSlots> entries;
    std::array<std::uint8_t, KeptReadings::kSlots> ports;
    entries[0] = &entry;
    ports[0] = port;
    std::size_t count = 1;
    if (!kept.at(key)) {
        kept.forEachWanted([&](std::uint8_t other) {
            const SensorEntry* sensor = sensors.get(other);
            if (other != port && count < KeptReadings::kSlots && sensor != nullptr && sensor->kind == kDistanceSensor) {
                entries[count] = sensor;
                ports[count] = other;
                ++count;
            }
        });
        kept.moveTo(key);
    }
    float cs = 0.0f;
    float sn = 0.0f;
    headingCosSin(cs, sn);
    if (count == 1) {
        const std::uint16_t reading =
            readingAlong(rayOf(pose, config, entry.mount, cs, sn), entry.mount.maxRangeCm, index, nearby.rays);
        kept.keep(port, entry.mount, reading, true);
        return reading;
    }
    std::uint16_t first = 0;
    for (std::size_t group = 0; group < count; group += collision::kRayLanes) {
        const std::size_t lanes = std::min(collision::kRayLanes, count - group);
        std::array<SensorRay, collision::kRayLanes> rays;
        std::array<float, collision::kRayLanes> ranges;
        std::array<std::uint16_t, collision::kRayLanes> readings;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const SensorMount& mount = entries[group + lane]->mount;
            rays[lane] = rayOf(pose, config, mount, cs, sn);
            ranges[lane] = mount.maxRangeCm;
        }
        bool together = false;
#if defined(__SSE2__)
        if (lanes > 1) {
            for (std::size_t lane = lanes; lane < collision::kRayLanes; ++lane) {
                rays[lane] = rays[0];
                ranges[lane] = ranges[0];
            }
            const auto spread = [&](auto field) {
                return _mm_setr_ps(field(rays[0]), field(rays[1]), field(rays[2]), field(rays[3]));
            };
            const __m128 range = _mm_setr_ps(ranges[0], ranges[1], ranges[2], ranges[3]);
            __m128 distance;
            together = nearby.rays.raycastLanes(spread([](const SensorRay& r) { return r.from.x; }),
                                                spread([](const SensorRay& r) { return r.from.y; }),
                                                spread([](const SensorRay& r) { return r.ca; }),
                                                spread([](const SensorRay& r) { return r.sa; }), range, distance);
            if (together) {
                distanceResponses(distance, range, readings);
            }
        }
#endif
        if (!together) {
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                readings[lane] = readingAlong(rays[lane], ranges[lane], index, nearby.rays);
            }
        }
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            kept.keep(ports[group + lane], entries[group + lane]->mount, readings[lane], group + lane == 0);
        }
        if (group == 0) {
            first = readings[0];
        }
    }
    return first;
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
