#!/usr/bin/env python3
"""A tour of the motion controllers on the simulated robot.

A four-wheel robot on the bundled practice table runs, one after the other, a
turn in place, an arc, a diagonal move and a spline path. Each motion is built
over the same Drive and shared tuning record and updated every 10 ms, with one
simulator step per update, until it finishes. The program prints, per motion,
what it was asked for, what the robot reached (measured on the simulator's own
pose, not the odometry) and the time it took, then draws the tour into an SVG
picture of the table (the path, and a dot where each motion ended).

Run it with scripts/demo.sh, or after a build:
    PYTHONPATH=build/python /usr/bin/python3 examples/motion_tour.py
"""

import argparse
import math
import os
import sys

import hal  # first: makes the platform library visible to the other modules
import foundation
import kinematics
import drive
import motion
import tablepicture

HERE = os.path.dirname(os.path.abspath(__file__))
PRACTICE_TABLE = os.path.join(HERE, "..", "maps", "practice_table.ftmap")
DT = 0.01  # control cycle, s
TIMEOUT_S = 15.0
# Bottom left of the table, clear of the side wall and the island for the whole tour.
START = (40.0, 20.0, 0.0)  # cm, cm, rad


class Robot:
    """The four-wheel robot: motors, kinematics, IMU, odometry and a Drive over them."""

    def __init__(self, board, table, start):
        config = hal.RobotConfig(drive_type="mecanum")
        motor_map = hal.SimMotorMap(drive_kind=1)
        board.configure_sim(config, motor_map, table, hal.Pose2D(*start))
        self.board = board
        self.motors = [hal.Motor(p, inverted=inv) for p, inv in zip(motor_map.wheel_ports, motor_map.wheel_inverted)]
        self.kinematics = kinematics.MecanumKinematics(self.motors, wheel_radius_m=config.wheel_radius_m,
                                                       track_width_m=config.track_width_m,
                                                       wheelbase_m=config.wheelbase_m)
        self.imu = hal.IMU()
        self.odometry = hal.Platform.create_odometry(self.kinematics)
        self.chassis = drive.Drive(self.kinematics, drive.ChassisVelocityControlConfig(), self.imu)
        self.sim = board.sim()
        self.leg_ends = []  # table cm, where each motion left the robot

    def pose(self):
        """Where the robot really is on the table (cm, cm, rad)."""
        return self.board.sim_pose()

    def run(self, m):
        """Updates the motion until it finishes; returns (finished, seconds, start pose, end pose)."""
        start = self.pose()
        t = 0.0
        while not m.is_finished() and t < TIMEOUT_S:
            m.update(DT)
            self.board.tick_sim(DT)
            t += DT
        for _ in range(30):  # the finished motion holds still while the wheels spin down
            m.update(DT)
            self.board.tick_sim(DT)
        end = self.pose()
        self.leg_ends.append((end.x, end.y))
        return m.is_finished(), t, start, end


def turned(start, end):
    return math.remainder(end.theta - start.theta, 2.0 * math.pi)


def in_start_frame(start, end):
    """The end position seen from the start pose, in metres: (forward, left)."""
    dx, dy = (end.x - start.x) / 100.0, (end.y - start.y) / 100.0
    c, s = math.cos(start.theta), math.sin(start.theta)
    return dx * c + dy * s, -dx * s + dy * c


def report(name, target, reached, finished, seconds):
    note = "" if finished else "  (not finished)"
    print(f"  {name:<9} {target:<40} {reached:<44} {seconds:5.2f} s{note}")


def turn(robot, tuning, angle):
    config = motion.TurnConfig()
    config.target_angle_rad = angle
    config.kS = 0.2  # a push of 0.2 rad/s toward the goal: the smallest wheel commands round to zero
    finished, seconds, start, end = robot.run(motion.TurnMotion(robot.chassis, robot.odometry, tuning, config))
    report("turn", f"{math.degrees(angle):+.1f} deg in place", f"{math.degrees(turned(start, end)):+.1f} deg, "
           f"moved {math.hypot(end.x - start.x, end.y - start.y):.1f} cm", finished, seconds)


def arc(robot, tuning, radius, angle):
    config = motion.ArcMotionConfig()
    config.radius_m = radius
    config.arc_angle_rad = angle
    finished, seconds, start, end = robot.run(motion.ArcMotion(robot.chassis, robot.odometry, tuning, config))
    ideal = (radius * math.sin(abs(angle)), math.copysign(radius * (1.0 - math.cos(angle)), angle))
    forward, left = in_start_frame(start, end)
    miss = math.hypot(forward - ideal[0], left - ideal[1])
    report("arc", f"{math.degrees(angle):+.1f} deg on a {radius:.2f} m radius",
           f"{math.degrees(turned(start, end)):+.1f} deg, end {100 * miss:.1f} cm off", finished, seconds)


def diagonal(robot, tuning, angle, distance):
    config = motion.DiagonalMotionConfig()
    config.angle_rad = angle
    config.distance_m = distance
    config.target_heading_rad = robot.odometry.get_absolute_heading()  # keep facing the way it faces
    m = motion.DiagonalMotion(robot.chassis, robot.odometry, tuning, config)
    finished, seconds, start, end = robot.run(m)
    forward, left = in_start_frame(start, end)
    along = forward * math.cos(angle) + left * math.sin(angle)
    across = max(abs(r.cross_track_m) for r in m.get_telemetry())
    report("diagonal", f"{distance:.2f} m toward {math.degrees(angle):+.0f} deg",
           f"{along:.3f} m, at most {1000 * across:.1f} mm off the line", finished, seconds)


def spline(robot, tuning, waypoints):
    config = motion.SplineMotionConfig()
    config.waypoints_m = waypoints  # in the start pose's frame: forward, left (m)
    m = motion.SplineMotion(robot.chassis, robot.odometry, tuning, config)
    finished, seconds, start, end = robot.run(m)
    forward, left = in_start_frame(start, end)
    miss = math.hypot(forward - waypoints[-1][0], left - waypoints[-1][1])
    across = max(abs(r.cross_track_m) for r in m.get_telemetry())
    path = ", ".join(f"({x:.2f}, {y:.2f})" for x, y in waypoints)
    report("spline", f"through {path} m", f"end {100 * miss:.1f} cm off, at most {1000 * across:.1f} mm off the path",
           finished, seconds)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--map", default=PRACTICE_TABLE, help="ftmap file of the table")
    parser.add_argument("--verbose", action="store_true", help="also show the board's log lines")
    parser.add_argument("--picture", default=tablepicture.default_path(__file__),
                        help="SVG file to draw the tour into (default: %(default)s)")
    args = parser.parse_args(argv)
    if not args.verbose:
        foundation.set_log_threshold(3)  # warnings only

    board = hal.board()
    table = hal.WorldMap()
    try:
        table.load_ftmap(args.map)
    except hal.FtmapParseError as e:
        print(f"cannot load the table: {e}", file=sys.stderr)
        return 1
    robot = Robot(board, table, START)
    # One tuning record shared by every motion: top speeds and ramps per axis.
    tuning = motion.UnifiedMotionPidConfig(linear=motion.AxisConstraints(0.3, 0.6, 0.6),
                                           angular=motion.AxisConstraints(2.0, 4.0, 4.0))
    print(f"four-wheel robot at x={START[0]:.0f} y={START[1]:.0f} cm on the practice table")
    print(f"  {'motion':<9} {'target':<40} {'reached':<44} {'time':>7}")
    turn(robot, tuning, math.pi / 2)
    arc(robot, tuning, 0.3, -math.pi / 2)
    diagonal(robot, tuning, 3 * math.pi / 4, 0.4)
    spline(robot, tuning, [(0.4, 0.15), (0.8, 0.0)])
    end = robot.pose()
    print(f"the tour ends at x={end.x:.1f} y={end.y:.1f} cm, heading {math.degrees(end.theta):+.1f} deg")
    robot.kinematics.hard_stop()
    picture = tablepicture.draw_run(args.picture, table, robot.sim, title="motion_tour.py: turn, arc, diagonal, spline",
                                    marks=robot.leg_ends, marks_label="end of a motion")
    print(f"picture of the tour: {picture}")
    board.detach_sim()
    return 0


if __name__ == "__main__":
    sys.exit(main())
