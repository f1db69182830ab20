// The three loaders: ftmap text (YAML or JSON), ftmap file and entry list.
#include <fstream>
#include <string>

#include <yaml-cpp/yaml.h>

#include "corvin/map/world_map.hpp"

namespace corvin::map {

namespace {

SegmentKind kindFromText(const std::string& kind) {
    if (kind == "line") {
        return SegmentKind::Line;
    }
    if (kind == "wall") {
        return SegmentKind::Wall;
    }
    throw FtmapParseError("ftmap.lines.kind must be 'line' or 'wall'");
}

YAML::Node loadDocument(const std::string& text) {
    // Bounded before parsing: the parser's memory grows with the text many times over.
    if (text.size() > kMaxFtmapBytes) {
        throw FtmapParseError("ftmap parse error: document larger than " + std::to_string(kMaxFtmapBytes) + " bytes");
    }
    try {
        return YAML::Load(text);
    } catch (const YAML::Exception& e) {
        throw FtmapParseError(std::string("ftmap parse error: ") + e.what());
    }
}

}  // namespace

void WorldMap::loadFromDict(float tableWidthCm, float tableHeightCm, const std::vector<FtmapDictEntry>& entries) {
    segments.clear();
    widthCm = tableWidthCm;
    heightCm = tableHeightCm;
    for (const auto& entry : entries) {
        const SegmentKind kind = kindFromText(entry.kind);
        segments.push_back(
            MapSegment{kind, entry.startX, heightCm - entry.startY, entry.endX, heightCm - entry.endY, entry.widthCm});
    }
}

void WorldMap::parseFtmap(const std::string& text) {
    // Only const lookups: a missing key must read as an invalid node, not be inserted.
    const YAML::Node root = loadDocument(text);
    if (!root.IsMap()) {
        throw FtmapParseError("ftmap root must be an object");
    }

    const YAML::Node format = root["format"];
    if (!format.IsDefined() || format.IsNull() || format.as<std::string>() != "flowchart-table-map") {
        throw FtmapParseError("ftmap format must be 'flowchart-table-map'");
    }

    const YAML::Node version = root["version"];
    if (!version.IsDefined() || version.as<int>() != 1) {
        throw FtmapParseError("ftmap version must be 1");
    }

    const YAML::Node table = root["table"];
    if (!table.IsDefined() || !table.IsMap()) {
        throw FtmapParseError("ftmap.table missing");
    }

    // From here on a failure leaves whatever has been read so far.
    segments.clear();
    widthCm = 0.0f;
    heightCm = 0.0f;
    widthCm = table["widthCm"].as<float>();
    heightCm = table["heightCm"].as<float>();

    const YAML::Node entries = root["lines"];
    if (!entries.IsDefined()) {
        return;
    }
    if (!entries.IsSequence()) {
        throw FtmapParseError("ftmap.lines must be an array");
    }
    for (const YAML::Node& entry : entries) {
        if (!entry.IsMap()) {
            throw FtmapParseError("ftmap.lines entry must be an object");
        }
        const SegmentKind kind = kindFromText(entry["kind"].as<std::string>());
        const float startY = entry["startY"].as<float>();
        const float endY = entry["endY"].as<float>();
        const float startX = entry["startX"].as<float>();
        const float endX = entry["endX"].as<float>();
        const float width = entry["widthCm"].as<float>();
        segments.push_back(MapSegment{kind, startX, heightCm - startY, endX, heightCm - endY, width});
    }
}

void WorldMap::loadFtmap(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        throw FtmapParseError("cannot open ftmap file: " + path.string());
    }
    // Stop reading once past the size limit, so that an endless source such as a device
    // is rejected as too large instead of exhausting memory; a read error (a directory,
    // say) means the file cannot be read as an ftmap.
    constexpr std::size_t kChunk = 64 * 1024;
    std::string text;
    std::size_t used = 0;
    while (in && used <= kMaxFtmapBytes) {
        text.resize(used + kChunk);
        in.read(text.data() + used, static_cast<std::streamsize>(kChunk));
        used += static_cast<std::size_t>(in.gcount());
    }
    text.resize(used);
    if (in.bad()) {
        throw FtmapParseError("cannot open ftmap file: " + path.string());
    }
    parseFtmap(text);
}

}  // namespace corvin::map
