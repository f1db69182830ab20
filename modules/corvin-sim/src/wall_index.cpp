#include "wall_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvin::sim::collision {

namespace {

constexpr float kEpsilon = 1e-6f;
// Cells per piece on average, and the bounds of a cell's side (cm).
constexpr double kPiecesPerCell = 2.0;
constexpr double kMinCellCm = 8.0;
constexpr std::size_t kMaxCells = std::size_t{1} << 22;

bool finite(const corvin::map::MapSegment& s) {
    return std::isfinite(s.x1) && std::isfinite(s.y1) && std::isfinite(s.x2) && std::isfinite(s.y2);
}

}  // namespace

Box boxAround(float ax, float ay, float bx, float by, float margin) {
    // Rounding in the tests is far below this; it keeps a touching piece in.
    const float slack = margin + 1e-3f + 1e-5f * (std::fabs(ax) + std::fabs(ay) + std::fabs(bx) + std::fabs(by));
    return Box{std::min(ax, bx) - slack, std::min(ay, by) - slack, std::max(ax, bx) + slack, std::max(ay, by) + slack};
}

Piece preparePiece(const corvin::map::MapSegment& seg) {
    Piece p{};
    p.seg = seg;
    p.ex = seg.x2 - seg.x1;
    p.ey = seg.y2 - seg.y1;
    p.len = std::hypot(p.ex, p.ey);
    if (p.len > kEpsilon) {
        p.ux = p.ex / p.len;
        p.uy = p.ey / p.len;
    }
    p.box = boxAround(seg.x1, seg.y1, seg.x2, seg.y2, 0.0f);
    p.everywhere = !finite(seg);
    return p;
}

PieceList::PieceList(const std::vector<corvin::map::MapSegment>& walls) {
    pieces_.reserve(walls.size());
    for (const auto& w : walls) {
        pieces_.push_back(preparePiece(w));
    }
}

WallIndex::WallIndex(const std::vector<corvin::map::MapSegment>& walls) {
    pieces_.reserve(walls.size());
    double x0 = std::numeric_limits<double>::infinity();
    double y0 = x0;
    double x1 = -x0;
    double y1 = -x0;
    std::size_t gridded = 0;
    for (const auto& w : walls) {
        const auto i = static_cast<std::uint32_t>(pieces_.size());
        pieces_.push_back(preparePiece(w));
        const Piece& p = pieces_.back();
        if (p.everywhere) {
            everywhere_.push_back(i);
            continue;
        }
        ++gridded;
        x0 = std::min(x0, static_cast<double>(p.box.x0));
        y0 = std::min(y0, static_cast<double>(p.box.y0));
        x1 = std::max(x1, static_cast<double>(p.box.x1));
        y1 = std::max(y1, static_cast<double>(p.box.y1));
    }
    pieceCells_.resize(pieces_.size(), Cells{0, 0, -1, -1});
    if (gridded == 0) {
        return;
    }
    const double width = std::max(x1 - x0, 1.0);
    const double height = std::max(y1 - y0, 1.0);
    double side = std::max(kMinCellCm, std::sqrt(width * height * kPiecesPerCell / static_cast<double>(gridded)));
    while ((width / side + 1.0) * (height / side + 1.0) > static_cast<double>(kMaxCells)) {
        side *= 2.0;
    }
    originX_ = static_cast<float>(x0);
    originY_ = static_cast<float>(y0);
    cellSize_ = static_cast<float>(side);
    inverseCellSize_ = 1.0f / cellSize_;
    nx_ = static_cast<int>(width / side) + 1;
    ny_ = static_cast<int>(height / side) + 1;

    const std::size_t cellCount = static_cast<std::size_t>(nx_) * static_cast<std::size_t>(ny_);
    cellStart_.assign(cellCount + 1, 0);
    for (std::uint32_t i = 0; i < pieces_.size(); ++i) {
        if (pieces_[i].everywhere) {
            continue;
        }
        pieceCells_[i] = cellsOf(pieces_[i].box);
        const Cells& c = pieceCells_[i];
        for (int cy = c.y0; cy <= c.y1; ++cy) {
            for (int cx = c.x0; cx <= c.x1; ++cx) {
                ++cellStart_[static_cast<std::size_t>(cy) * static_cast<std::size_t>(nx_) +
                             static_cast<std::size_t>(cx) + 1];
            }
        }
    }
    for (std::size_t c = 0; c < cellCount; ++c) {
        cellStart_[c + 1] += cellStart_[c];
    }
    cellItems_.resize(cellStart_[cellCount]);
    std::vector<std::uint32_t> fill(cellStart_.begin(), cellStart_.end() - 1);
    for (std::uint32_t i = 0; i < pieces_.size(); ++i) {
        if (pieces_[i].everywhere) {
            continue;
        }
        const Cells& c = pieceCells_[i];
        for (int cy = c.y0; cy <= c.y1; ++cy) {
            for (int cx = c.x0; cx <= c.x1; ++cx) {
                const std::size_t cell =
                    static_cast<std::size_t>(cy) * static_cast<std::size_t>(nx_) + static_cast<std::size_t>(cx);
                cellItems_[fill[cell]++] = i;
            }
        }
    }
}

WallIndex::Cells WallIndex::cellsOf(const Box& box) const {
    // Outside the grid clamps to its edge cells; NaN covers the whole grid (such a query
    // meets no finite piece anyway). No floor call: below 0 clamps, and truncation is
    // floor for what is left.
    const auto index = [this](float v, float origin, int n, int ifNaN) {
        const float c = (v - origin) * inverseCellSize_;
        if (c >= 0.0f) {
            return c < static_cast<float>(n) ? static_cast<int>(c) : n - 1;
        }
        return c < 0.0f ? 0 : ifNaN;
    };
    return Cells{index(box.x0, originX_, nx_, 0), index(box.y0, originY_, ny_, 0),
                 index(box.x1, originX_, nx_, nx_ - 1), index(box.y1, originY_, ny_, ny_ - 1)};
}

MapIndex::MapIndex(const corvin::map::WorldMap& map) : walls(buildCollisionWalls(map)), lines(map.lines()) {
    for (const auto& line : map.lines()) {
        const float tolerance = corvin::map::lineTolerance(line);
        if (!std::isnan(tolerance)) {  // a NaN tolerance matches nothing
            lineReach = std::max(lineReach, tolerance);
        }
    }
}

bool MapIndex::isOnLine(float x, float y) const {
    bool on = false;
    lines.forEachNear(boxAround(x, y, x, y, lineReach), [&](std::uint32_t, const Piece& line) {
        on = corvin::map::isWithinLine(line.seg, x, y);
        return on;
    });
    return on;
}

}  // namespace corvin::sim::collision
