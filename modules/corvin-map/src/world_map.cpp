/*
 * Answers geometric questions about a table map: which stored segments are lines or walls, whether
 * a point lies on one, and how far away the nearest is. Point tests compare the distance to a
 * segment's centre with a tolerance, while the distance queries return the minimum without
 * subtracting any width. The border is not kept in segments; its four edges are generated on
 * demand when hasBorder() holds. Sensor checks turn a robot pose into a field position and then
 * use the same point tests.
 */
#include "corvin/map/world_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvin::map {

namespace {

constexpr float kMinLineTolerance = 0.75f;  // tapes narrower than 1.5 cm count as 1.5 cm
constexpr float kMinWallTolerance = 0.5f;
constexpr float kBorderTolerance = 0.5f;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Leaves the projection t unscaled and compares it with 0 and the squared length ee before
// dividing. A zero-length segment gives t = 0 and returns from the first branch, so ee cannot be 0
// at the division. For (34, 83) and the segment (10, 80) to (30, 80), t = 480 exceeds ee = 400 and
// the result is hypot(4, 3) = 5.
float pointSegmentDistance(float qx, float qy, float x1, float y1, float x2, float y2) {
    const float ex = x2 - x1;
    const float ey = y2 - y1;
    const float t = (qx - x1) * ex + (qy - y1) * ey;
    if (t <= 0.0f) {
        return std::hypotf(qx - x1, qy - y1);
    }
    const float ee = ex * ex + ey * ey;
    if (t >= ee) {
        return std::hypotf(qx - x2, qy - y2);
    }
    return std::hypotf(qx - (x1 + ex * t / ee), qy - (y1 + ey * t / ee));
}

float distanceTo(const MapSegment& seg, float x, float y) {
    return pointSegmentDistance(x, y, seg.x1, seg.y1, seg.x2, seg.y2);
}

// The four table edges, counterclockwise from the lower left corner.
template <typename Fn>
void forEachBorderWall(const WorldMap& map, Fn&& fn) {
    // The size is not checked here, so callers test hasBorder() first.
    const float w = map.widthCm;
    const float h = map.heightCm;
    fn(MapSegment{SegmentKind::Wall, 0.0f, 0.0f, w, 0.0f, 0.0f});
    fn(MapSegment{SegmentKind::Wall, w, 0.0f, w, h, 0.0f});
    fn(MapSegment{SegmentKind::Wall, w, h, 0.0f, h, 0.0f});
    fn(MapSegment{SegmentKind::Wall, 0.0f, h, 0.0f, 0.0f, 0.0f});
}

// Smallest distance from (x, y) to the centre segments of one kind and, for walls, to
// the border; +infinity when there is none.
float nearestOfKind(const WorldMap& map, SegmentKind kind, float x, float y) {
    float best = kInfinity;
    for (const auto& seg : map.segments) {
        if (seg.kind == kind) {
            best = std::min(best, distanceTo(seg, x, y));
        }
    }
    if (kind == SegmentKind::Wall && map.hasBorder()) {
        forEachBorderWall(map, [&](const MapSegment& edge) { best = std::min(best, distanceTo(edge, x, y)); });
    }
    return best;
}

}  // namespace

float lineTolerance(const MapSegment& line) {
    // A width of 3 gives 1.5; a width of 1 gives 0.75, because its half falls below the minimum.
    return std::max(line.widthCm * 0.5f, kMinLineTolerance);
}

bool isWithinLine(const MapSegment& line, float x, float y) {
    return distanceTo(line, x, y) <= lineTolerance(line);
}

FtmapParseError::FtmapParseError(const std::string& message) : std::runtime_error(message) {}
FtmapParseError::FtmapParseError(const char* message) : std::runtime_error(message) {}
FtmapParseError::~FtmapParseError() = default;

// Both sides must be positive: a 0 x 100 map has no border edges at all.
bool WorldMap::hasBorder() const {
    return widthCm > 0.0f && heightCm > 0.0f;
}

std::vector<MapSegment> WorldMap::lines() const {
    std::vector<MapSegment> out;
    out.reserve(segments.size());
    for (const auto& seg : segments) {
        if (seg.kind == SegmentKind::Line) {
            out.push_back(seg);
        }
    }
    return out;
}

std::vector<MapSegment> WorldMap::walls() const {
    std::vector<MapSegment> out;
    for (const auto& seg : segments) {
        if (seg.kind == SegmentKind::Wall) {
            out.push_back(seg);
        }
    }
    if (hasBorder()) {
        forEachBorderWall(*this, [&out](const MapSegment& edge) { out.push_back(edge); });
    }
    return out;
}

bool WorldMap::isOnLine(float x, float y) const {
    for (const auto& seg : segments) {
        if (seg.kind == SegmentKind::Line && isWithinLine(seg, x, y)) {
            return true;
        }
    }
    return false;
}

bool WorldMap::isOnBlackLine(float x, float y) const {
    return isOnLine(x, y);
}

bool WorldMap::isOnWall(float x, float y) const {
    for (const auto& seg : segments) {
        if (seg.kind == SegmentKind::Wall && distanceTo(seg, x, y) <= std::max(seg.widthCm * 0.5f, kMinWallTolerance)) {
            return true;
        }
    }
    if (!hasBorder()) {
        return false;
    }
    bool onBorder = false;
    forEachBorderWall(
        *this, [&](const MapSegment& edge) { onBorder = onBorder || distanceTo(edge, x, y) <= kBorderTolerance; });
    return onBorder;
}

float WorldMap::distanceToNearestLine(float x, float y) const {
    return nearestOfKind(*this, SegmentKind::Line, x, y);
}

float WorldMap::distanceToNearestWall(float x, float y) const {
    return nearestOfKind(*this, SegmentKind::Wall, x, y);
}

// Rotates the offset by the heading, counterclockwise from +x, and adds the robot position;
// positive lateral points to the left. At heading 0, forward 10 and lateral 2 move (5, 6) to (15,
// 8).
std::pair<float, float> WorldMap::sensorFieldPosition(float x, float y, float headingRad,
                                                      const SensorOffset& offset) const {
    const float c = std::cos(headingRad);
    const float s = std::sin(headingRad);
    return {x + offset.forward * c - offset.lateral * s, y + offset.forward * s + offset.lateral * c};
}

bool WorldMap::sensorIsOnLine(float x, float y, float headingRad, const SensorOffset& offset) const {
    const auto [sx, sy] = sensorFieldPosition(x, y, headingRad, offset);
    return isOnLine(sx, sy);
}

bool WorldMap::sensorIsOnWall(float x, float y, float headingRad, const SensorOffset& offset) const {
    const auto [sx, sy] = sensorFieldPosition(x, y, headingRad, offset);
    return isOnWall(sx, sy);
}

}  // namespace corvin::map
