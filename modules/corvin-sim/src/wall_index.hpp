// Wall pieces prepared for the collision tests and ray casts, and a uniform grid over
// them so that a query looks only at the pieces near it.
//
// Each piece carries what every test needs of it (direction, length, bounding box),
// worked out exactly as the tests would work it out themselves, and a query first
// drops the pieces whose bounding box misses its own. Both are conservative: a query
// over an index finds exactly what a scan of every piece finds (ties in findCollision
// go to the lower piece number in both). Not thread-safe to build; const use may be
// shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvin/map/world_map.hpp"
#include "corvin/sim/collision.hpp"
#include "corvin/sim/sim_world.hpp"

namespace corvin::sim::collision {

// An axis-aligned box, cm; a box with a NaN in it meets nothing.
struct Box {
    float x0;
    float y0;
    float x1;
    float y1;
};

inline bool meets(const Box& a, const Box& b) {
    return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

// A box around the segment a-b, grown by `margin` (and by a little more for rounding).
Box boxAround(float ax, float ay, float bx, float by, float margin);

struct Piece {
    corvin::map::MapSegment seg;
    float ex;   // x2 - x1
    float ey;   // y2 - y1
    float len;  // hypot(ex, ey)
    float ux;   // ex / len, when len > 1e-6
    float uy;
    Box box;
    bool everywhere;  // a coordinate that is not finite: tested by every query
};

Piece preparePiece(const corvin::map::MapSegment& seg);

// A visitor is called as visit(pieceNumber, piece) and returns true to end the query.

// Every piece of a caller's list, in order.
class PieceList {
public:
    explicit PieceList(const std::vector<corvin::map::MapSegment>& walls);

    bool empty() const { return pieces_.empty(); }

    template <typename Visit>
    void forEachNear(const Box& query, Visit&& visit) const {
        for (std::uint32_t i = 0; i < pieces_.size(); ++i) {
            if ((pieces_[i].everywhere || meets(pieces_[i].box, query)) && visit(i, pieces_[i])) {
                return;
            }
        }
    }

private:
    std::vector<Piece> pieces_;
};

// The pieces of one map in a uniform grid of square cells; a piece is listed in every
// cell its box covers and visited once per query, in the first cell the query and the
// piece share.
class WallIndex {
public:
    explicit WallIndex(const std::vector<corvin::map::MapSegment>& walls);

    bool empty() const { return pieces_.empty(); }

    template <typename Visit>
    void forEachNear(const Box& query, Visit&& visit) const {
        for (const std::uint32_t i : everywhere_) {
            if (visit(i, pieces_[i])) {
                return;
            }
        }
        if (cellStart_.empty()) {
            return;
        }
        const Cells q = cellsOf(query);
        for (int cy = q.y0; cy <= q.y1; ++cy) {
            for (int cx = q.x0; cx <= q.x1; ++cx) {
                const auto cell =
                    static_cast<std::size_t>(cy) * static_cast<std::size_t>(nx_) + static_cast<std::size_t>(cx);
                for (std::uint32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
                    const std::uint32_t i = cellItems_[k];
                    const Cells& own = pieceCells_[i];
                    if (cx != (own.x0 > q.x0 ? own.x0 : q.x0) || cy != (own.y0 > q.y0 ? own.y0 : q.y0)) {
                        continue;  // visited in an earlier cell of this query
                    }
                    if (meets(pieces_[i].box, query) && visit(i, pieces_[i])) {
                        return;
                    }
                }
            }
        }
    }

private:
    struct Cells {
        int x0;
        int y0;
        int x1;
        int y1;
    };

    Cells cellsOf(const Box& box) const;

    std::vector<Piece> pieces_;
    std::vector<Cells> pieceCells_;
    std::vector<std::uint32_t> everywhere_;
    float originX_ = 0.0f;
    float originY_ = 0.0f;
    float cellSize_ = 1.0f;
    float inverseCellSize_ = 1.0f;
    int nx_ = 0;
    int ny_ = 0;
    std::vector<std::uint32_t> cellStart_;  // nx * ny + 1 offsets into cellItems_
    std::vector<std::uint32_t> cellItems_;
};

// What the simulation indexes of its map: the collision pieces of its walls, and its
// lines with the largest distance at which a point can still be on one of them.
struct MapIndex {
    explicit MapIndex(const corvin::map::WorldMap& map);

    WallIndex walls;
    WallIndex lines;
    float lineReach = 0.0f;

    // Exactly map.isOnLine(x, y).
    bool isOnLine(float x, float y) const;
};

// The collision step and the ray cast over an index (see collision.hpp for what they
// do). The step gathers its poses into `out` (cleared first), so that a caller that
// steps often can keep one buffer.
void simulateSegmentInto(const Pose2D& from, const Pose2D& to, const RobotConfig& config, const WallIndex& walls,
                         std::vector<Pose2D>& out, std::optional<Pose2D>& truncatedAt);
float raycastDistanceCm(float x, float y, float angleRad, float maxRangeCm, const WallIndex& walls);

}  // namespace corvin::sim::collision
