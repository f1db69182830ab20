// Feeds arbitrary text to the ftmap parser. A document either loads or is rejected
// with FtmapParseError or one of yaml-cpp's own exceptions; anything else (a crash, a
// sanitizer report, another exception, a map that contradicts its own queries) is a
// finding. A loaded map is also queried, since its values come straight from the text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <yaml-cpp/yaml.h>

#include "corvin/map/world_map.hpp"

namespace {

using corvin::map::FtmapParseError;
using corvin::map::MapSegment;
using corvin::map::SegmentKind;
using corvin::map::WorldMap;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void query(const WorldMap& map) {
    std::size_t lineCount = 0;
    std::size_t wallCount = 0;
    for (const MapSegment& seg : map.segments) {
        check(seg.kind == SegmentKind::Line || seg.kind == SegmentKind::Wall);
        (seg.kind == SegmentKind::Line ? lineCount : wallCount) += 1;
    }
    check(map.lines().size() == lineCount);
    check(map.walls().size() == wallCount + (map.hasBorder() ? 4 : 0));

    // Probe the table's centre and every segment's end points.
    const auto probe = [&map](float x, float y) {
        const float toLine = map.distanceToNearestLine(x, y);
        const float toWall = map.distanceToNearestWall(x, y);
        check(!(toLine < 0.0f) && !(toWall < 0.0f));
        (void)map.isOnLine(x, y);
        (void)map.isOnWall(x, y);
        (void)map.sensorIsOnLine(x, y, 0.5f, {3.0f, -1.0f});
    };
    probe(map.widthCm * 0.5f, map.heightCm * 0.5f);
    for (const MapSegment& seg : map.segments) {
        probe(seg.x1, seg.y1);
        probe(seg.x2, seg.y2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    WorldMap map;
    try {
        map.parseFtmap(text);
    } catch (const FtmapParseError&) {
        return 0;
    } catch (const YAML::Exception&) {
        return 0;
    }
    query(map);
    return 0;
}
