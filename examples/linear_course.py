#!/usr/bin/env python3
"""Straight moves with LinearMotion on the simulated robot.

A four-wheel robot drives a rectangle on the bundled practice table (forward,
sideways to the right, back, sideways to the left), then a differential robot
on the tape course drives forward and back again. Every move is a profiled
LinearMotion over a Drive; the program prints, per move, the target, the
distance the odometry reached and the time it took, and draws both robots' paths
into an SVG picture whose path it prints.

Run it with scripts/demo.sh, or after a build:
    PYTHONPATH=build/python /usr/bin/python3 examples/linear_course.py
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
TIMEOUT_S = 20.0

FORWARD, LATERAL = motion.LinearAxis.Forward, motion.LinearAxis.Lateral


def make_robot(board, table, kind, start):
    """Attach a simulated robot of the given kind and build its motors, kinematics,
    IMU and odometry. Returns (kinematics, imu, odometry, motors)."""
    config = hal.RobotConfig(drive_type=kind)
    motor_map = hal.SimMotorMap(drive_kind=1 if kind == "mecanum" else 0)
    board.configure_sim(config, motor_map, table, hal.Pose2D(*start))
    geometry = dict(wheel_radius_m=config.wheel_radius_m, track_width_m=config.track_width_m)
    if kind == "mecanum":
        motors = [hal.Motor(p, inverted=inv) for p, inv in zip(motor_map.wheel_ports, motor_map.wheel_inverted)]
        kin = kinematics.MecanumKinematics(motors, wheelbase_m=config.wheelbase_m, **geometry)
    else:
        motors = [hal.Motor(motor_map.left_port, inverted=motor_map.left_inverted),
                  hal.Motor(motor_map.right_port, inverted=motor_map.right_inverted)]
        kin = kinematics.DifferentialKinematics(*motors, **geometry)
    return kin, hal.IMU(), hal.Platform.create_odometry(kin), motors


def run_move(board, chassis, odometry, tuning, axis, distance_m):
    """Drive one LinearMotion to its end; returns (distance reached along the axis,
    seconds taken, sideways drift in m, heading change in rad)."""
    before = odometry.get_pose()
    heading0 = before.heading
    config = motion.LinearMotionConfig()
    config.axis = axis
    config.distance_m = distance_m
    move = motion.LinearMotion(chassis, odometry, tuning, config)
    t = 0.0
    while not move.is_finished() and t < TIMEOUT_S:
        move.update(DT)
        board.tick_sim(DT)
        t += DT
    for _ in range(30):  # the finished motion holds still while the wheels spin down
        move.update(DT)
        board.tick_sim(DT)
    after = odometry.get_pose()
    # Displacement in the robot's frame at the start of the move.
    dx, dy = after.x - before.x, after.y - before.y
    c, s = math.cos(heading0), math.sin(heading0)
    forward, left = dx * c + dy * s, -dx * s + dy * c
    along, across = (forward, left) if axis == FORWARD else (left, forward)
    return along, t, across, after.heading - heading0, move.is_finished()


def drive_course(board, table, kind, start, moves, tuning, picture):
    kin, imu, odometry, motors = make_robot(board, table, kind, start)
    chassis = drive.Drive(kin, drive.ChassisVelocityControlConfig(), imu)
    print(f"\n{kind} robot at x={start[0]:.0f} y={start[1]:.0f} cm")
    print(f"   {'move':<10} {'target':>8} {'reached':>9} {'error':>8} {'drift':>7} {'turn':>7} {'time':>6}")
    for name, axis, distance in moves:
        along, t, across, turn, finished = run_move(board, chassis, odometry, tuning, axis, distance)
        flag = "" if finished else "  (timed out)"
        print(f"   {name:<10} {distance:+7.3f}m {along:+8.3f}m {1000 * (along - distance):+6.1f}mm"
              f" {1000 * across:+5.1f}mm {math.degrees(turn):+5.1f}° {t:5.2f}s{flag}")
    pose = board.sim_pose()
    print(f"   ends at x={pose.x:.1f} y={pose.y:.1f} cm, heading {math.degrees(pose.theta):.1f} deg")
    chassis.hard_stop()
    picture.add_run(board.sim(), label=f"{kind} robot")
    board.detach_sim()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--map", default=PRACTICE_TABLE, help="ftmap file of the table")
    parser.add_argument("--speed", type=float, default=0.3, help="top speed of a move, m/s")
    parser.add_argument("--verbose", action="store_true", help="also show the board's log lines")
    parser.add_argument("--picture", default=tablepicture.default_path(__file__),
                        help="SVG file to draw the runs into (default: %(default)s)")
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

    # One tuning record shared by every move: top speeds and ramps per axis.
    tuning = motion.UnifiedMotionPidConfig(
        linear=motion.AxisConstraints(args.speed, 0.6, 0.6),
        lateral=motion.AxisConstraints(0.7 * args.speed, 0.5, 0.5))
    print(f"LinearMotion course on the {table.width_cm:.0f} x {table.height_cm:.0f} cm practice table; "
          f"distance tolerance {1000 * tuning.distance_tolerance_m:.0f} mm")

    picture = tablepicture.TablePicture(table, title="linear_course.py: profiled straight moves with LinearMotion")
    # A rectangle left of the island: forward, right, back, left.
    drive_course(board, table, "mecanum", (40.0, 90.0, 0.0), [
        ("forward", FORWARD, 0.45),
        ("right", LATERAL, -0.30),
        ("back", FORWARD, -0.45),
        ("left", LATERAL, 0.30),
    ], tuning, picture)
    # Along the bottom straight of the tape course and back.
    drive_course(board, table, "differential", (80.0, 30.0, 0.0), [
        ("forward", FORWARD, 0.50),
        ("back", FORWARD, -0.50),
    ], tuning, picture)
    print(f"\nPicture of the runs: {picture.save(args.picture)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
