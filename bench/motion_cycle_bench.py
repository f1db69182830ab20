#!/usr/bin/env python3
"""Simulated seconds per wall-clock second of the full control cycle driven from Python:
LinearMotion.update -> Drive -> differential kinematics -> HAL motors -> board, then one
simulator step, on the practice table. The robot shuttles 0.5 m forward and back, a new
motion per leg, as a robot program would.

Run with the built modules on the path:
    PYTHONPATH=build/python /usr/bin/python3 bench/motion_cycle_bench.py [seconds]
"""

import os
import sys
import time

import foundation  # noqa: F401  (registers PidConfig, which motion needs at import)
import hal
import drive
import kinematics
import motion

DT = 0.01
MAP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "maps", "practice_table.ftmap")


def main(wall_seconds):
    board = hal.board()
    world = hal.WorldMap()
    world.load_ftmap(MAP)
    config = hal.RobotConfig()
    board.configure_sim(config, hal.SimMotorMap(), world, hal.Pose2D(80.0, 30.0, 0.0))
    # hal.Motor's default calibration counts 1440 ticks per wheel turn, as the simulator does.
    motors = [hal.Motor(0), hal.Motor(1)]
    kin = kinematics.DifferentialKinematics(*motors, wheel_radius_m=config.wheel_radius_m,
                                            track_width_m=config.track_width_m)
    imu = hal.IMU()
    chassis = drive.Drive(kin, drive.ChassisVelocityControlConfig(), imu)
    odometry = hal.Platform.create_odometry(kin)
    pid = motion.UnifiedMotionPidConfig(linear=motion.AxisConstraints(0.3, 0.6))
    leg = motion.LinearMotionConfig()
    leg.distance_m = 0.5

    m = motion.LinearMotion(chassis, odometry, pid, leg)
    cycles = legs = 0
    start = time.perf_counter()
    deadline = start + wall_seconds
    while True:
        for _ in range(100):
            m.update(DT)
            board.tick_sim(DT)
            cycles += 1
            if m.is_finished():
                leg.distance_m = -leg.distance_m
                m = motion.LinearMotion(chassis, odometry, pid, leg)
                legs += 1
        now = time.perf_counter()
        if now >= deadline:
            break
    elapsed = now - start
    kin.hard_stop()
    board.detach_sim()
    print(f"cycles={cycles} legs={legs} wall_s={elapsed:.3f} "
          f"us_per_cycle={elapsed / cycles * 1e6:.2f} sim_seconds_per_second={cycles * DT / elapsed:.1f}")


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 3.0)
