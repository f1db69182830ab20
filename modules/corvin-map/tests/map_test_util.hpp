// Helpers shared by the map tests: segments as comparable, printable tuples.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "corvin/map/world_map.hpp"

namespace corvin::map::test {

using SegTuple = std::tuple<int, float, float, float, float, float>;

inline SegTuple seg(SegmentKind kind, float x1, float y1, float x2, float y2, float width) {
    return {static_cast<int>(kind), x1, y1, x2, y2, width};
}

inline std::vector<SegTuple> describe(const std::vector<MapSegment>& segments) {
    std::vector<SegTuple> out;
    for (const auto& s : segments) {
        out.push_back(seg(s.kind, s.x1, s.y1, s.x2, s.y2, s.widthCm));
    }
    return out;
}

// Names parameterised cases after their `name` field.
struct CaseName {
    template <typename T>
    std::string operator()(const testing::TestParamInfo<T>& param) const {
        return param.param.name;
    }
};

constexpr auto L = SegmentKind::Line;
constexpr auto W = SegmentKind::Wall;

}  // namespace corvin::map::test
