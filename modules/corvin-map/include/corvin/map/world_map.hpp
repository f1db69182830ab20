// Table map: the table's size and its black-tape lines and walls, in centimetres.
//
// Table frame: origin at the lower left corner, x to the right, y upwards; headings
// in radians, counterclockwise from x. ftmap files use a frame with y pointing down
// from the upper left corner; the loaders flip every y into the table frame.
// When both table dimensions are positive, the table edge counts as four border
// walls of width 0. A map is a plain value with no locking: const queries may run
// concurrently, loading must not overlap any other use of the same map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Exported from libverdal whatever visibility the library is built with.
#ifndef CORVIN_MAP_API
#define CORVIN_MAP_API __attribute__((visibility("default")))
#endif

namespace corvin::map {

enum class SegmentKind : std::uint8_t { Line = 0, Wall = 1 };

// One strip of black tape or one wall; also the zero-width wall pieces of the
// collision code.
struct MapSegment {
    SegmentKind kind = SegmentKind::Line;
    float x1 = 0.0f;
    float y1 = 0.0f;
    float x2 = 0.0f;
    float y2 = 0.0f;
    float widthCm = 0.0f;  // tape width or wall thickness
};

// A sensor's place relative to a robot pose: forward along the heading, lateral to the left.
struct SensorOffset {
    float forward = 0.0f;
    float lateral = 0.0f;
};

// Whether (x, y) lies on this tape: within max(widthCm / 2, 0.75) cm of its centre
// segment (lineTolerance), the test isOnLine makes of every line.
CORVIN_MAP_API float lineTolerance(const MapSegment& line);
CORVIN_MAP_API bool isWithinLine(const MapSegment& line, float x, float y);

// Largest ftmap document the loaders accept. yaml-cpp needs some hundred times the
// text's size in memory; 1 MiB holds ten thousand segments, far more than any table.
inline constexpr std::size_t kMaxFtmapBytes = std::size_t{1} << 20;

// Every rejection of a map document or file.
class CORVIN_MAP_API FtmapParseError : public std::runtime_error {
public:
    explicit FtmapParseError(const std::string& message);
    explicit FtmapParseError(const char* message);
    ~FtmapParseError() override;
};

class CORVIN_MAP_API WorldMap {
public:
    // One entry for loadFromDict, in the ftmap frame (y downwards).
    struct FtmapDictEntry {
        std::string kind;  // "line" or "wall"
        float startX = 0.0f;
        float startY = 0.0f;
        float endX = 0.0f;
        float endY = 0.0f;
        float widthCm = 0.0f;
    };

    float widthCm = 0.0f;
    float heightCm = 0.0f;
    std::vector<MapSegment> segments;  // in load order

    // True when both dimensions are positive, i.e. the table edge is a wall.
    bool hasBorder() const;

    // Copies of the lines, in stored order.
    std::vector<MapSegment> lines() const;
    // Copies of the walls in stored order, then the four border walls when there is a
    // border: bottom, right, top, left edge, each width 0.
    std::vector<MapSegment> walls() const;

    // On a tape: within max(width/2, 0.75) cm of a line's centre segment.
    bool isOnLine(float x, float y) const;
    bool isOnBlackLine(float x, float y) const;
    // On a wall: within max(width/2, 0.5) cm of a wall, or within 0.5 cm of the border.
    bool isOnWall(float x, float y) const;

    // Distances to centre segments (thickness not subtracted); +infinity when none.
    float distanceToNearestLine(float x, float y) const;
    float distanceToNearestWall(float x, float y) const;

    // Where a sensor at `offset` from a robot at (x, y, headingRad) lies on the table.
    std::pair<float, float> sensorFieldPosition(float x, float y, float headingRad, const SensorOffset& offset) const;
    bool sensorIsOnLine(float x, float y, float headingRad, const SensorOffset& offset) const;
    bool sensorIsOnWall(float x, float y, float headingRad, const SensorOffset& offset) const;

    // Loaders: each replaces the whole content and reports failure by exception
    // (FtmapParseError, or yaml-cpp's InvalidNode / TypedBadConversion for a missing
    // or unconvertible value). A failure before the table size is read leaves the map
    // unchanged; a later one leaves it cleared and partly filled. A document (or file)
    // over kMaxFtmapBytes is rejected as a parse error.
    void loadFromDict(float tableWidthCm, float tableHeightCm, const std::vector<FtmapDictEntry>& entries);
    void parseFtmap(const std::string& text);
    void loadFtmap(const std::filesystem::path& path);
};

}  // namespace corvin::map
