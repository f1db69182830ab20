#!/usr/bin/env python3
"""Simulated seconds per second of the full control cycle driven from Python:
motion.update -> Drive -> kinematics -> HAL motors -> board, then one simulator step, on
the practice table. Each motion shuttles the robot back and forth, a new motion per leg,
as a robot program would:
  linear: a differential robot, 0.5 m forward and back;
  turn: a differential robot, a quarter turn left and right in place;
  spline: a four-wheel robot along a gentle 0.5 m curve and back, heading held.

The goal is judged by the process's CPU time, as the C++ benchmark judges it, so that
other work on a shared machine does not count against it; wall-clock figures are
printed beside it. The motors' log lines at the end of every leg go to standard error:
where it leads (a terminal, a file) changes the wall-clock figures.

Run with the built modules on the path (a Release build for speed figures):
    PYTHONPATH=build/python /usr/bin/python3 bench/motion_cycle_bench.py [seconds per motion]
"""

import gc
import math
import os
import sys
import time

import foundation  # noqa: F401  (registers PidConfig, which motion needs at import)
import hal
import drive
import kinematics
import motion

DT = 0.01
GOAL_SIM_SECONDS_PER_SECOND = 10000
MAP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "maps", "practice_table.ftmap")


class TableRobot:
    """A simulated robot at the start of the practice table's course, with its drive,
    odometry and tuning."""

    def __init__(self, four_wheels):
        self.board = hal.board()
        world = hal.WorldMap()
        world.load_ftmap(MAP)
        config = hal.RobotConfig()
        self.board.configure_sim(config, hal.SimMotorMap(drive_kind=1 if four_wheels else 0), world,
                                 hal.Pose2D(80.0, 30.0, 0.0))
        # hal.Motor's default calibration counts 1440 ticks per wheel turn, as the simulator does.
        geometry = dict(wheel_radius_m=config.wheel_radius_m, track_width_m=config.track_width_m)
        if four_wheels:
            self.motors = [hal.Motor(p) for p in range(4)]
            self.kinematics = kinematics.MecanumKinematics(self.motors, wheelbase_m=config.wheelbase_m, **geometry)
        else:
            self.motors = [hal.Motor(0), hal.Motor(1)]
            self.kinematics = kinematics.DifferentialKinematics(*self.motors, **geometry)
        self.imu = hal.IMU()
        self.chassis = drive.Drive(self.kinematics, drive.ChassisVelocityControlConfig(), self.imu)
        self.odometry = hal.Platform.create_odometry(self.kinematics)
        self.pid = motion.UnifiedMotionPidConfig(linear=motion.AxisConstraints(0.3, 0.6, 0.6),
                                                 angular=motion.AxisConstraints(2.0, 4.0, 4.0))

    def shuttle(self, make_leg, wall_seconds):
        """Runs cycles for wall_seconds, starting the next leg whenever a motion finishes."""
        legs = cycles = 0
        m = make_leg(self, legs)
        start = time.perf_counter()
        start_cpu = time.process_time()
        deadline = start + wall_seconds
        while True:
            for _ in range(100):
                m.update(DT)
                self.board.tick_sim(DT)
                cycles += 1
                if m.is_finished():
                    legs += 1
                    m = make_leg(self, legs)
            now = time.perf_counter()
            if now >= deadline:
                break
        cpu = time.process_time() - start_cpu
        elapsed = now - start
        self.kinematics.hard_stop()
        self.board.detach_sim()
        return cycles, legs, elapsed, cpu


def linear_leg(robot, leg):
    config = motion.LinearMotionConfig()
    config.distance_m = 0.5 if leg % 2 == 0 else -0.5
    return motion.LinearMotion(robot.chassis, robot.odometry, robot.pid, config)


def turn_leg(robot, leg):
    config = motion.TurnConfig()
    config.target_angle_rad = math.pi / 2 if leg % 2 == 0 else -math.pi / 2
    config.kS = 0.2  # settles where the smallest wheel commands round to zero
    return motion.TurnMotion(robot.chassis, robot.odometry, robot.pid, config)


def spline_leg(robot, leg):
    way = 1.0 if leg % 2 == 0 else -1.0
    config = motion.SplineMotionConfig()
    config.waypoints_m = [(0.25 * way, 0.1), (0.5 * way, 0.0)]
    config.final_heading_rad = 0.0
    return motion.SplineMotion(robot.chassis, robot.odometry, robot.pid, config)


def main(wall_seconds):
    for name, four_wheels, make_leg in (("linear", False, linear_leg), ("turn", False, turn_leg),
                                         ("spline", True, spline_leg)):
        robot = TableRobot(four_wheels)
        cycles, legs, elapsed, cpu = robot.shuttle(make_leg, wall_seconds)
        del robot  # frees the motor ports for the next robot
        gc.collect()
        rate = cycles * DT / cpu
        print(f"{name}: cycles={cycles} legs={legs} wall_s={elapsed:.3f} cpu_s={cpu:.3f} "
              f"us_per_cycle={cpu / cycles * 1e6:.2f} (wall {elapsed / cycles * 1e6:.2f}) "
              f"sim_seconds_per_second={rate:.1f} (wall {cycles * DT / elapsed:.1f})")
        met = "MET" if rate >= GOAL_SIM_SECONDS_PER_SECOND else "NOT MET"
        print(f"goal {met}: full control cycle from Python, {name}: {rate:.0f} simulated seconds per CPU second "
              f"(at least {GOAL_SIM_SECONDS_PER_SECOND})")


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 3.0)
