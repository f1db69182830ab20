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

void NearbyPieces::collect(const WallIndex& index, const Box& region) {
    numbers_.clear();
    x0_.clear();
    y0_.clear();
    x1_.clear();
    y1_.clear();
    startX_.clear();
    startY_.clear();
    alongX_.clear();
    alongY_.clear();
    index.forEachNear(region, [&](std::uint32_t i, const Piece&) {
        numbers_.push_back(i);
        return false;
    });
    // The grid visits cell by cell; ascending numbers keep the scans in list order.
    std::sort(numbers_.begin(), numbers_.end());
    constexpr float kAll = std::numeric_limits<float>::infinity();
    for (const std::uint32_t i : numbers_) {
        const Piece& piece = index.piece(i);
        const Box box = piece.everywhere ? Box{-kAll, -kAll, kAll, kAll} : piece.box;
        x0_.push_back(box.x0);
        y0_.push_back(box.y0);
        x1_.push_back(box.x1);
        y1_.push_back(box.y1);
        startX_.push_back(piece.seg.x1);
        startY_.push_back(piece.seg.y1);
        alongX_.push_back(piece.ex);
        alongY_.push_back(piece.ey);
    }
    while (numbers_.size() % kBlock != 0) {
        numbers_.push_back(numbers_.back());
        x0_.push_back(kAll);
        y0_.push_back(kAll);
        x1_.push_back(-kAll);
        y1_.push_back(-kAll);
    }
    startX_.resize(numbers_.size(), 0.0f);
    startY_.resize(numbers_.size(), 0.0f);
    alongX_.resize(numbers_.size(), 0.0f);
    alongY_.resize(numbers_.size(), 0.0f);
    region_ = region;
    free_ = kNoFreeBox;
}

void NearbyPieces::growFree(const Box& query) {
    // Each entry's box lies beyond one side of the query (it does not meet it); it bounds
    // that side only, the one it lies farthest beyond, so that a corridor along a wall
    // stays long. The bounds stop one float short of the nearest boxes: `meets` counts
    // touching.
    constexpr float kInf = std::numeric_limits<float>::infinity();
    Box nearest{-kInf, -kInf, kInf, kInf};
    const std::size_t count = numbers_.size();
    for (std::size_t j = 0; j < count; ++j) {
        const float left = query.x0 - x1_[j];
        const float right = x0_[j] - query.x1;
        const float below = query.y0 - y1_[j];
        const float above = y0_[j] - query.y1;
        const float farthest = std::max(std::max(left, right), std::max(below, above));
        if (farthest == left) {
            nearest.x0 = std::max(nearest.x0, x1_[j]);
        } else if (farthest == right) {
            nearest.x1 = std::min(nearest.x1, x0_[j]);
        } else if (farthest == below) {
            nearest.y0 = std::max(nearest.y0, y1_[j]);
        } else {
            nearest.y1 = std::min(nearest.y1, y0_[j]);
        }
    }
    const Box grown{std::max(region_.x0, std::nextafter(nearest.x0, kInf)),
                    std::max(region_.y0, std::nextafter(nearest.y0, kInf)),
                    std::min(region_.x1, std::nextafter(nearest.x1, -kInf)),
                    std::min(region_.y1, std::nextafter(nearest.y1, -kInf))};
    // Whatever the rounding above did, the box is kept only if no entry's box meets it
    // and it holds the query (which by itself is free).
    bool clear = contains(region_, grown) && contains(grown, query);
    for (std::size_t j = 0; clear && j < count; ++j) {
        clear = !meets(Box{x0_[j], y0_[j], x1_[j], y1_[j]}, grown);
    }
    free_ = clear ? grown : query;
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
