#!/usr/bin/env python3
"""Calibrating the IR line sensors on the simulated robot.

First run: the robot stands just above the bottom straight of the practice table's
tape and drives across it at 0.1 m/s while optoline samples its four line sensors
for 3 s; the k-means calibration finds each sensor's two levels and stores them in
./tovrel.calibration.yml. If a sensor saw only one level, the robot goes back and
tries again.

Second run (--reuse): a new robot program takes the stored thresholds with
usePre=True, without sampling, and shows how the sensors then classify the table.

The simulated line sensor reads 0 over the tape and 1023 beside it, while optoline
takes the higher reading as black: on the simulator its black and white are
swapped, so the tape is where probabilityOfBlack() is 0.

Run it with scripts/demo.sh, or after a build, in a folder of your choice (the
calibration file is written to the working directory):
    PYTHONPATH=build/python /usr/bin/python3 examples/ir_calibration.py
    PYTHONPATH=build/python /usr/bin/python3 examples/ir_calibration.py --reuse
"""

import argparse
import math
import os
import sys

import hal  # first: makes the platform library visible to the other modules
import foundation
import kinematics
import optoline
import tablepicture

HERE = os.path.dirname(os.path.abspath(__file__))
PRACTICE_TABLE = os.path.join(HERE, "..", "maps", "practice_table.ftmap")
CALIBRATION_FILE = "tovrel.calibration.yml"

# Above the bottom straight of the tape (which runs along y = 30 cm), facing it.
START = hal.Pose2D(100.0, 50.0, -math.pi / 2)
# Four line sensors 6 cm ahead of the centre, 2 cm apart, on analog ports 0..3.
LINE_SENSORS = {0: 3.0, 1: 1.0, 2: -1.0, 3: -3.0}  # port: cm to the left
SPEED = 0.1  # m/s
ATTEMPTS = 3


class Robot:
    """A differential robot on the simulated board with four line sensors."""

    def __init__(self, table):
        self.board = hal.board()
        self.config = hal.RobotConfig()
        self.table = table
        self.board.configure_sim(self.config, hal.SimMotorMap(), table, START)
        self.sim = self.board.sim()
        for port, left_cm in LINE_SENSORS.items():
            self.sim.attach_line_sensor(port, 6.0, left_cm, f"line {port}")
        self.motors = [hal.Motor(0), hal.Motor(1)]
        self.kinematics = kinematics.DifferentialKinematics(
            *self.motors, wheel_radius_m=self.config.wheel_radius_m, track_width_m=self.config.track_width_m)
        self.sensors = [optoline.IRSensor(port) for port in LINE_SENSORS]

    def place(self, pose):
        self.sim.set_pose(pose)

    def drive_while_calibrating(self, seconds):
        """Drive forward with the simulation stepped by every sensor reading (auto-tick)."""
        self.kinematics.apply_command(hal.ChassisVelocity(SPEED, 0.0, 0.0), 0.01)
        self.board.set_auto_tick_enabled(True)
        try:
            return optoline.IRSensorCalibration.calibrateSensors(self.sensors, seconds)
        finally:
            self.board.set_auto_tick_enabled(False)
            self.kinematics.hard_stop()


def show_screen():
    print(f"   screen setting: {hal.ScreenRender.instance().current_setting}")
    for state in hal.ScreenRender.recent_states():
        print(f"   screen state:   {state}")
    hal.ScreenRender.clear_states()


def show_thresholds(robot):
    for sensor in robot.sensors:
        print(f"   port {sensor.port}: white {sensor.whiteThreshold:6.1f}   black {sensor.blackThreshold:6.1f}")


def calibrate(robot, seconds, picture_path):
    print(f"1. Driving across the tape at {SPEED:.1f} m/s while sampling for {seconds:.1f} s")
    for attempt in range(1, ATTEMPTS + 1):
        robot.place(START)
        ok = robot.drive_while_calibrating(seconds)
        pose = robot.board.sim_pose()
        print(f"   attempt {attempt}: {'calibrated' if ok else 'failed'}; the robot is now at y={pose.y:.1f} cm")
        show_screen()
        if ok:
            break
    else:
        print("   the sensors never saw both the tape and the table; giving up", file=sys.stderr)
        return 1
    show_thresholds(robot)
    picture = tablepicture.draw_run(picture_path, robot.table, robot.sim,
                                    title="ir_calibration.py: across the tape while calibrating")
    print(f"   picture of the run: {picture}")
    print(f"\n2. Stored in {os.path.abspath(CALIBRATION_FILE)}:")
    with open(CALIBRATION_FILE) as f:
        print("".join("   " + line for line in f))
    print("Run again with --reuse to apply these thresholds without sampling.")
    return 0


def reuse(robot):
    if not os.path.exists(CALIBRATION_FILE):
        print(f"no {CALIBRATION_FILE} here yet: run without --reuse first", file=sys.stderr)
        return 1
    print("1. Taking the stored thresholds (usePre=True, no sampling)")
    ok = optoline.IRSensorCalibration.calibrateSensors(robot.sensors, usePre=True)
    print(f"   {'applied' if ok else 'failed'}")
    show_screen()
    show_thresholds(robot)

    print("\n2. What the sensors say about the table (the simulator reads 0 on the tape)")
    for label, y in (("over the tape", 36.0), ("beside the tape", 50.0)):
        robot.place(hal.Pose2D(START.x, y, START.theta))
        sensor = robot.sensors[1]
        print(f"   {label:15s}: reading {sensor.read():4d}  isOnBlack {sensor.isOnBlack()!s:5}  "
              f"isOnWhite {sensor.isOnWhite()!s:5}  probabilityOfBlack {sensor.probabilityOfBlack():.2f}")
    print("   With white 0 and black 1023 neither test fires on the simulator's two levels: use")
    print("   probabilityOfBlack() < 0.5 for 'on the tape' there (the colours are swapped).")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reuse", action="store_true", help="apply the stored thresholds instead of sampling")
    parser.add_argument("--seconds", type=float, default=3.0, help="sampling time, s")
    parser.add_argument("--verbose", action="store_true", help="also show the progress log lines")
    parser.add_argument("--picture", default=tablepicture.default_path(__file__),
                        help="SVG file for the picture of the calibration run")
    args = parser.parse_args(argv)
    if not args.verbose:
        foundation.set_log_threshold(3)  # warnings only: a failed attempt still says why

    table = hal.WorldMap()
    table.load_ftmap(PRACTICE_TABLE)
    robot = Robot(table)
    return reuse(robot) if args.reuse else calibrate(robot, args.seconds, args.picture)


if __name__ == "__main__":
    sys.exit(main())
