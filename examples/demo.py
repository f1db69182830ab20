#!/usr/bin/env python3
"""A robot program on the simulated board.

The robot starts on the black-tape course of the bundled practice table, follows
the tape once around with three line sensors, then leaves the course, turns to
face the wall island in the middle of the table and creeps up to it until its
front distance sensor says it is close. It prints where it went and what its
sensors saw on the way, and draws the run (the table, the path, and where the
line sensors saw tape) into an SVG picture whose path it prints.

Run it with scripts/demo.sh, or after a build:
    PYTHONPATH=build/python /usr/bin/python3 examples/demo.py
"""

import argparse
import math
import os
import sys

import hal  # first: makes the platform library visible to the other modules
import foundation
import kinematics
import tablepicture

HERE = os.path.dirname(os.path.abspath(__file__))
PRACTICE_TABLE = os.path.join(HERE, "..", "maps", "practice_table.ftmap")

DT = 0.01  # control cycle, s
START = hal.Pose2D(80.0, 30.0, 0.0)  # on the course, heading along its bottom straight

# Analog ports of the simulated sensors.
LINE_LEFT, LINE_CENTRE, LINE_RIGHT, RANGE_FRONT, RANGE_LEFT = range(5)
BLACK = 0  # the simulated line sensors read 0 over tape, 1023 elsewhere
CLOSE = 600  # front range reading of about 11 cm


class Robot:
    """A differential robot: two motors, kinematics, IMU, odometry and sensors."""

    def __init__(self, board, table, start):
        self.board = board
        self.config = hal.RobotConfig()
        board.configure_sim(self.config, hal.SimMotorMap(), table, start)
        self.table = table
        self.sim = board.sim()
        # Line sensors 6 cm ahead of the centre, 2.5 cm apart; the range sensors
        # sit on the front and the left edge of the 18 x 18 cm body.
        self.sim.attach_line_sensor(LINE_LEFT, 6.0, 2.5, "line left")
        self.sim.attach_line_sensor(LINE_CENTRE, 6.0, 0.0, "line centre")
        self.sim.attach_line_sensor(LINE_RIGHT, 6.0, -2.5, "line right")
        self.sim.attach_distance_sensor(RANGE_FRONT, 9.0, 0.0, 0.0, 100.0, "range front")
        self.sim.attach_distance_sensor(RANGE_LEFT, 0.0, 9.0, math.pi / 2, 100.0, "range left")

        self.motors = [hal.Motor(0), hal.Motor(1)]
        self.kinematics = kinematics.DifferentialKinematics(
            *self.motors, wheel_radius_m=self.config.wheel_radius_m, track_width_m=self.config.track_width_m)
        self.imu = hal.IMU()
        self.odometry = hal.Platform.create_odometry(self.kinematics)
        self.sensors = {port: hal.AnalogSensor(port) for port in range(5)}
        self.time = 0.0

    def read(self, port):
        return self.sensors[port].read()

    def on_tape(self):
        return tuple(self.read(p) == BLACK for p in (LINE_LEFT, LINE_CENTRE, LINE_RIGHT))

    def cycle(self, vx, wz):
        """One control cycle: command the body velocity, let the world move DT."""
        self.kinematics.apply_command(hal.ChassisVelocity(vx, 0.0, wz), DT)
        self.board.tick_sim(DT)
        self.odometry.update(DT)
        self.time += DT

    def stop(self):
        self.kinematics.hard_stop()

    def gap_ahead_cm(self, port):
        """The true distance from a range sensor to the wall it looks at, from the
        map (for comparison with the reading)."""
        mount = self.sim.sensors()[port][1]
        origin = self.sim.sensor_world_position(port)
        heading = self.board.sim_pose().theta + mount.heading_rad
        for step in range(int(mount.max_range_cm * 10)):
            d = step * 0.1
            if self.table.is_on_wall(origin.x + d * math.cos(heading), origin.y + d * math.sin(heading)):
                return d
        return None


def tape_pattern(on_tape):
    return "".join("#" if black else "." for black in on_tape)


def report(robot, note=""):
    pose = robot.board.sim_pose()
    gyro = robot.imu.get_angular_velocity()[2]
    print(f"  t={robot.time:5.1f}s  x={pose.x:6.1f} y={pose.y:5.1f} cm  heading={math.degrees(pose.theta):7.1f} deg"
          f"  tape[{tape_pattern(robot.on_tape())}]  front={robot.read(RANGE_FRONT):4d}"
          f"  left={robot.read(RANGE_LEFT):4d}  gyro={gyro:+.2f} rad/s {note}")


def follow_course(robot, speed, lap_m):
    """Follow the tape for `lap_m` metres: steer towards whichever side sensor sees
    tape; when none does, keep turning the way the tape was last seen."""
    seen = {"cycles": 0, "centre": 0, "lost": 0, "left_peak": 0, "left_peak_at": None, "tape_at": []}
    last_turn = 0.0
    next_report = 0.0
    while robot.odometry.get_path_length() < lap_m:
        left, centre, right = robot.on_tape()
        for port, black in zip((LINE_LEFT, LINE_CENTRE, LINE_RIGHT), (left, centre, right)):
            if black:
                at = robot.sim.sensor_world_position(port)
                seen["tape_at"].append((at.x, at.y))
        if left != right:
            last_turn = 1.0 if left else -1.0
            turn = last_turn
        elif centre:
            turn = 0.0
        else:
            turn = last_turn
            seen["lost"] += 1
        robot.cycle(speed, 2.5 * turn)
        seen["cycles"] += 1
        seen["centre"] += centre
        if robot.read(RANGE_LEFT) > seen["left_peak"]:
            pose = robot.board.sim_pose()
            seen["left_peak"] = robot.read(RANGE_LEFT)
            seen["left_peak_at"] = (pose.x, pose.y, robot.gap_ahead_cm(RANGE_LEFT))
        if robot.time >= next_report:
            report(robot)
            next_report += 2.0
    return seen


def turn_to(robot, heading):
    """Turn on the spot to an absolute heading (rad), steering by the odometry."""
    for _ in range(1000):
        error = robot.odometry.get_heading_error(heading - START.theta)
        if abs(error) < 0.01:
            break
        robot.cycle(0.0, max(-1.5, min(1.5, 4.0 * error)))
    robot.stop()
    for _ in range(20):  # let the wheels spin down
        robot.cycle(0.0, 0.0)


def approach_wall(robot, speed):
    """Creep forward until the front range sensor reads CLOSE; returns the readings."""
    readings = []
    for _ in range(2000):
        readings.append(robot.read(RANGE_FRONT))
        if readings[-1] >= CLOSE:
            break
        robot.cycle(speed, 0.0)
    robot.stop()
    return readings


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--map", default=PRACTICE_TABLE, help="ftmap file of the table")
    parser.add_argument("--speed", type=float, default=0.15, help="line-following speed, m/s")
    parser.add_argument("--verbose", action="store_true", help="also show the board's log lines")
    parser.add_argument("--picture", default=tablepicture.default_path(__file__),
                        help="SVG file to draw the run into (default: %(default)s)")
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
    lap_m = sum(math.hypot(s.x2 - s.x1, s.y2 - s.y1) for s in table.lines()) / 100.0
    print(f"Table {table.width_cm:.0f} x {table.height_cm:.0f} cm: {len(table.lines())} tape segments "
          f"({lap_m:.2f} m of tape), {len(table.walls())} walls with the border")

    robot = Robot(board, table, START)
    print(f"Robot at x={START.x:.0f} y={START.y:.0f} cm, heading {math.degrees(START.theta):.0f} deg; "
          f"tape under the sensors: [{tape_pattern(robot.on_tape())}]")

    print(f"\n1. Following the tape once around at {args.speed:.2f} m/s")
    seen = follow_course(robot, args.speed, lap_m)
    pose = board.sim_pose()
    print(f"   lap done after {robot.time:.1f} s and {robot.odometry.get_path_length():.2f} m: "
          f"back at x={pose.x:.1f} y={pose.y:.1f} cm")
    print(f"   centre sensor on the tape {100.0 * seen['centre'] / seen['cycles']:.0f} % of the time; "
          f"no sensor on the tape for {seen['lost'] * DT:.2f} s")
    x, y, gap = seen["left_peak_at"]
    wall = f"a wall {gap:.1f} cm to its left" if gap is not None else "no wall within its range"
    print(f"   the left range sensor read highest, {seen['left_peak']}, at x={x:.1f} y={y:.1f} cm, with {wall}")

    print("\n2. Leaving the course to face the island")
    while board.sim_pose().x < 120.0:
        robot.cycle(0.15, 0.0)
    robot.stop()
    turn_to(robot, math.pi / 2)
    report(robot, "(facing the island)")
    gap_before = robot.gap_ahead_cm(RANGE_FRONT)

    print("\n3. Creeping up to the island")
    readings = approach_wall(robot, 0.08)
    for _ in range(30):  # coast to a stop
        robot.cycle(0.0, 0.0)
    report(robot, "(stopped)")
    gap_after = robot.gap_ahead_cm(RANGE_FRONT)
    print(f"   front range reading {readings[0]} at {gap_before:.1f} cm, {readings[-1]} when it stopped; "
          f"now {gap_after:.1f} cm from the wall")

    pose = board.sim_pose()
    odo = robot.odometry.get_pose()
    print("\nSummary")
    print(f"   table position x={pose.x:.1f} y={pose.y:.1f} cm, heading {math.degrees(pose.theta):.1f} deg")
    print(f"   odometry from the start: x={odo.x:.3f} y={odo.y:.3f} m, heading {math.degrees(odo.heading):.1f} deg, "
          f"path {robot.odometry.get_path_length():.2f} m")
    print(f"   encoders: left {robot.motors[0].get_position()} ticks, right {robot.motors[1].get_position()} ticks "
          f"(1440 per wheel turn)")
    print(f"   simulated time {robot.time:.1f} s in {len(robot.sim.trail())} steps")

    robot.stop()
    picture = tablepicture.draw_run(args.picture, table, robot.sim, title="demo.py: line following, then up to the island",
                                    marks=seen["tape_at"])
    print(f"\nPicture of the run: {picture}")
    board.detach_sim()
    return 0


if __name__ == "__main__":
    sys.exit(main())
