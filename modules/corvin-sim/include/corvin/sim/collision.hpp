// Keeping the simulated robot out of the table's walls.
//
// Walls become zero-thickness pieces (MapSegment of kind Wall, width 0). The robot's
// outline is the rectangle of RobotConfig around the pose; overlap is tested on the
// piece's two axes only. simulateSegment moves the outline in steps of at most 1 cm
// and 5 degrees, stopping at a wall or turning parallel to it and sliding along it.
// Pure functions, no state; positions in cm, angles in rad, single precision.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvin/map/world_map.hpp"
#include "corvin/sim/sim_world.hpp"

namespace corvin::sim::collision {

using corvin::map::MapSegment;
using corvin::map::WorldMap;

// Result of a collision test; every field but `hit` is 0 when nothing was hit.
struct CollisionInfo {
    MapSegment wall;     // the piece hit
    Vec2 normal;         // unit normal of the piece, towards the robot's side (that of its pose point)
    Vec2 direction;      // unit vector from the piece's start to its end
    float depth = 0.0f;  // how far the outline reaches past the piece's line against normal, cm
    bool hit = false;
};

// The map's walls (thick ones as their four-sided outline) and, when the table has a
// positive size, its four edges.
CORVIN_SIM_API std::vector<MapSegment> buildCollisionWalls(const WorldMap& map);

// The deepest piece the outline at `pose` overlaps and that `displacement` drives
// into (every overlapping piece when the displacement is zero); earlier wins ties.
// A piece whose end the outline merely grazes (a shift along the piece would clear it
// sooner than one across it) does not count, so a corner never throws the robot
// through the neighbouring face. The robot's side of a piece is the side of its pose
// point (the outline's centre only when the pose point lies on the piece's line): with
// an off-centre pivot, a turn can swing the centre past a piece, and the robot must
// still be pushed back to where it is, not through.
CORVIN_SIM_API CollisionInfo findCollision(const Pose2D& pose, const Vec2& displacement, const RobotConfig& config,
                                           const std::vector<MapSegment>& walls);

// The pose moved along info.normal just out of info.wall; heading unchanged.
CORVIN_SIM_API Pose2D resolveAgainstWall(const Pose2D& pose, const CollisionInfo& info, const RobotConfig& config);

// The poses reached moving from `from` towards `to`, in order; the last is where the
// robot ends up. Empty when it did not move (also when either pose is not finite).
// A step that would carry the pose point onto or across a wall piece ends the move; a
// robot that cannot be pushed out of one piece without crossing another (wedged across
// a gap narrower than itself) keeps the step's part along the piece and slides.
// At most 4000 steps; hitting that limit writes one line to standard error.
CORVIN_SIM_API std::vector<Pose2D> simulateSegment(const Pose2D& from, const Pose2D& to, const RobotConfig& config,
                                                   const std::vector<MapSegment>& walls);

// simulateSegment without the standard-error line: `truncatedAt` receives the pose where
// the iteration limit cut the move short, and is empty when it did not.
CORVIN_SIM_API std::vector<Pose2D> simulateSegmentQuietly(const Pose2D& from, const Pose2D& to,
                                                          const RobotConfig& config,
                                                          const std::vector<MapSegment>& walls,
                                                          std::optional<Pose2D>& truncatedAt);

// The line simulateSegment writes when the iteration limit cut its move short at `where`.
CORVIN_SIM_API std::string iterationLimitReport(const Pose2D& where);

// Whether the outline at `pose` overlaps any piece.
CORVIN_SIM_API bool checkRobotCollision(const Pose2D& pose, const RobotConfig& config,
                                        const std::vector<MapSegment>& walls);

// Distance from (x, y) along angleRad to the nearest piece, or maxRangeCm when none is
// nearer.
CORVIN_SIM_API float raycastDistanceCm(float x, float y, float angleRad, float maxRangeCm,
                                       const std::vector<MapSegment>& walls);

}  // namespace corvin::sim::collision
