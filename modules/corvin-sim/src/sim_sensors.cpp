// Simulated line and distance sensors, encoders and back-EMF.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <utility>

#include "corvin/sim/collision.hpp"
#include "corvin/sim/sim_world.hpp"
#include "wall_index.hpp"

namespace corvin::sim {
namespace {

constexpr std::uint8_t kLineSensor = collision::PoseReadings::kLineSensor;
constexpr std::uint8_t kDistanceSensor = collision::PoseReadings::kDistanceSensor;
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

// Where a sensor mounted at (mountX, mountY) lies on the table at `pose`; cs and sn are
// cos and sin of its heading. (Here rather than in the readings' calls: the readings are
// what a robot program polls.)
inline Vec2 positionAt(const Pose2D& pose, const RobotConfig& config, float mountX, float mountY, float cs, float sn) {
    const float a = mountX - config.rotationCenterXCm;
    const float b = mountY - config.rotationCenterYCm;
    return Vec2{pose.x + a * cs - b * sn, pose.y + a * sn + b * cs};
}

// A distance sensor's ray at `pose`: where it starts, and the cos and sin of where it
// looks (cs and sn: of the heading).
struct SensorRay {
    Vec2 from;
    float ca;
    float sa;
};

// The direction of a sensor turned by `mountHeading` from the robot's heading: cs and sn
// for one looking straight ahead.
inline void lookOf(const Pose2D& pose, float mountHeading, float cs, float sn, float& ca, float& sa) {
    const float angle = pose.theta + mountHeading;
    if (std::bit_cast<std::uint32_t>(angle) != std::bit_cast<std::uint32_t>(pose.theta)) {
        ca = std::cos(angle);
        sa = std::sin(angle);
    } else {
        ca = cs;
        sa = sn;
    }
}

inline SensorRay rayOf(const Pose2D& pose, const RobotConfig& config, float mountX, float mountY, float mountHeading,
                       float cs, float sn) {
    SensorRay ray{positionAt(pose, config, mountX, mountY, cs, sn), cs, sn};
    lookOf(pose, mountHeading, cs, sn, ray.ca, ray.sa);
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
    return positionAt(pose, config, mount.xCm, mount.yCm, cs, sn);
}

void SimWorld::headingCosSin(float& cs, float& sn) const {
    (*scratch_).trig.of(pose.theta, cs, sn);
}

bool SimWorld::isSensorOnBlackLine(const SensorMount& mount) const {
    float cs = 0.0f;
    float sn = 0.0f;
    headingCosSin(cs, sn);
    const Vec2 p = positionAt(pose, config, mount.xCm, mount.yCm, cs, sn);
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
    const SensorMount& mount = entry.mount;
    return readingAlong(rayOf(pose, config, mount.xCm, mount.yCm, mount.headingRad, cs, sn), mount.maxRangeCm, index,
                        nearby.rays);
}

int SimWorld::analogReading(std::uint8_t port) const {
    const SensorEntry* entry = sensors.get(port);
    if (entry == nullptr) {
        return -1;
    }
    const int kept = (*scratch_).nearby.readings.find(port, entry->kind, entry->mount, pose, config, map);
    return kept >= 0 ? kept : readAfresh(port, *entry, kept);
}

int SimWorld::readAfresh(std::uint8_t port, const SensorEntry& entry, int whyNotKept) const {
    using collision::PoseReadings;
    if (entry.kind != kDistanceSensor && entry.kind != kLineSensor) {
        return -1;
    }
    const collision::MapIndex& index = mapIndex();
    collision::NearbyCache& nearby = (*scratch_).nearby;
    nearby.follow(index);
    PoseReadings& readings = nearby.readings;
    const auto alone = [&] {
        return entry.kind == kDistanceSensor ? sampleDistanceSensor(entry) : sampleLineSensor(entry);
    };
    // (Whatever find() saw stays so: an unchanged map was not indexed anew.)
    const bool samePose = whyNotKept == PoseReadings::kSensorChanged ||
                          (whyNotKept == PoseReadings::kNotPlanned && readings.at(pose, config, map));
    if (samePose) {
        // Not read at this pose before, or changed since: read alone, and planned so that
        // it is read along at the next pose.
        const std::uint16_t reading = alone();
        readings.replace(port, entry.kind, entry.mount, reading);
        return reading;
    }
    // A new pose: the sensors read at the pose before are read along with this one.
    if (!readings.planStands(port, entry.kind, entry.mount)) {
        planReadings(port, entry);
    }
    readings.moveTo(pose, config, map);
    readPlanned(index);
    const int reading = readings.readingOf(port);
    return reading >= 0 ? reading : alone();  // no room left in the plan
}

void SimWorld::planReadings(std::uint8_t port, const SensorEntry& entry) const {
    collision::PoseReadings& readings = (*scratch_).nearby.readings;
    std::array<std::uint8_t, 2 * collision::PoseReadings::kPerKind> others;
    std::size_t count = 0;
    readings.forEachRead([&](std::uint8_t other) {
        if (other != port) {
            others[count++] = other;
        }
    });
    readings.clearPlan();
    readings.plan(port, entry.kind, entry.mount, 0, false);
    for (std::size_t i = 0; i < count; ++i) {
        const SensorEntry* sensor = sensors.get(others[i]);
        if (sensor != nullptr && (sensor->kind == kDistanceSensor || sensor->kind == kLineSensor)) {
            readings.plan(others[i], sensor->kind, sensor->mount, 0, false);
        }
    }
}

namespace {

#if defined(__SSE2__)
using CastForm = collision::NearbyPieces::LaneMasks;
#else
using CastForm = std::nullptr_t;
#endif

void readPlannedAt(const Pose2D& pose, const RobotConfig& config, float cs, float sn, const collision::MapIndex& index,
                   collision::NearbyCache& nearby, CastForm form);

#if defined(__SSE2__)
// readPlannedAt compiled for AVX (three-operand forms of the same operations, no FMA)
// and as it is, each with its own form of the casts.
__attribute__((target("avx"), flatten)) void readPlannedAvx(const Pose2D& pose, const RobotConfig& config, float cs,
                                                            float sn, const collision::MapIndex& index,
                                                            collision::NearbyCache& nearby) {
    readPlannedAt(pose, config, cs, sn, index, nearby, &collision::NearbyPieces::laneMasksAvx);
}

__attribute__((flatten)) void readPlannedSse(const Pose2D& pose, const RobotConfig& config, float cs, float sn,
                                             const collision::MapIndex& index, collision::NearbyCache& nearby) {
    readPlannedAt(pose, config, cs, sn, index, nearby, &collision::NearbyPieces::laneMasksSse);
}
#endif

}  // namespace

void SimWorld::readPlanned(const collision::MapIndex& index) const {
    float cs = 0.0f;
    float sn = 0.0f;
    headingCosSin(cs, sn);
#if defined(__SSE2__)
    if (collision::NearbyPieces::laneMasks() == &collision::NearbyPieces::laneMasksAvx) {
        readPlannedAvx(pose, config, cs, sn, index, (*scratch_).nearby);
    } else {
        readPlannedSse(pose, config, cs, sn, index, (*scratch_).nearby);
    }
#else
    readPlannedAt(pose, config, cs, sn, index, (*scratch_).nearby, nullptr);
#endif
}

namespace {

// The planned readings at `pose` (cs and sn: of its heading) over `index`.
inline void readPlannedAt(const Pose2D& pose, const RobotConfig& config, float cs, float sn,
                          const collision::MapIndex& index, collision::NearbyCache& nearby,
                          [[maybe_unused]] CastForm form) {
    using collision::kRayLanes;
    using collision::PoseReadings;
    PoseReadings& readings = nearby.readings;
    const float* mountX = readings.x();
    const float* mountY = readings.y();
    const float* heading = readings.heading();
    const float* range = readings.range();

    const std::size_t distances = readings.count(kDistanceSensor);
    for (std::size_t group = 0; group < distances; group += kRayLanes) {
        const std::size_t at = PoseReadings::first(kDistanceSensor) + group;
        const std::size_t lanes = std::min(kRayLanes, distances - group);
        const auto alone = [&](std::size_t slot) {
            readings.setReading(
                slot, readingAlong(rayOf(pose, config, mountX[slot], mountY[slot], heading[slot], cs, sn), range[slot],
                                   index, nearby.rays));
        };
        if (lanes == 1) {
            alone(at);
            continue;
        }
#if defined(__SSE2__)
        // rayOf in four lanes (lanes past the last repeat the first): the same operations.
        const __m128 c = _mm_set1_ps(cs);
        const __m128 s = _mm_set1_ps(sn);
        const __m128 a = _mm_sub_ps(_mm_load_ps(mountX + at), _mm_set1_ps(config.rotationCenterXCm));
        const __m128 b = _mm_sub_ps(_mm_load_ps(mountY + at), _mm_set1_ps(config.rotationCenterYCm));
        const __m128 x = _mm_sub_ps(_mm_add_ps(_mm_set1_ps(pose.x), _mm_mul_ps(a, c)), _mm_mul_ps(b, s));
        const __m128 y = _mm_add_ps(_mm_add_ps(_mm_set1_ps(pose.y), _mm_mul_ps(a, s)), _mm_mul_ps(b, c));
        std::array<float, kRayLanes> ca;
        std::array<float, kRayLanes> sa;
        for (std::size_t lane = 0; lane < kRayLanes; ++lane) {
            if (lane < lanes) {
                lookOf(pose, heading[at + lane], cs, sn, ca[lane], sa[lane]);
            } else {
                ca[lane] = ca[0];
                sa[lane] = sa[0];
            }
        }
        const __m128 ranges = _mm_load_ps(range + at);
        __m128 distance;
        if (nearby.rays.raycastLanes(x, y, _mm_setr_ps(ca[0], ca[1], ca[2], ca[3]),
                                     _mm_setr_ps(sa[0], sa[1], sa[2], sa[3]), ranges, distance, form)) {
            std::array<std::uint16_t, kRayLanes> cast;
            distanceResponses(distance, ranges, cast);
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                readings.setReading(at + lane, cast[lane]);
            }
            continue;
        }
#endif
        for (std::size_t slot = at; slot < at + lanes; ++slot) {
            alone(slot);
        }
    }

    const std::size_t lines = readings.count(kLineSensor);
    for (std::size_t group = 0; group < lines; group += kRayLanes) {
        const std::size_t at = PoseReadings::first(kLineSensor) + group;
        const std::size_t lanes = std::min(kRayLanes, lines - group);
        std::array<float, kRayLanes> x;
        std::array<float, kRayLanes> y;
        std::array<collision::Box, kRayLanes> reach;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const Vec2 p = positionAt(pose, config, mountX[at + lane], mountY[at + lane], cs, sn);
            x[lane] = p.x;
            y[lane] = p.y;
            reach[lane] = collision::boxAround(p.x, p.y, p.x, p.y, index.lineReach);
        }
        int on = nearby.lines.onLines(index.lines, x.data(), y.data(), reach.data(), lanes);
        if (on < 0) {
            on = 0;
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                on |= static_cast<int>(index.isOnLine(x[lane], y[lane], nearby.lines)) << lane;
            }
        }
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            readings.setReading(at + lane, (on >> lane & 1) != 0 ? kLineBlack : kLineWhite);
        }
    }
}

}  // namespace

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
