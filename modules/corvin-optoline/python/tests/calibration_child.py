"""A robot program in a process of its own, for the tests across processes.

    calibration_child.py sample   # the robot crosses the tape while the sensors are calibrated
    calibration_child.py reuse    # the thresholds stored before are applied (usePre)

It prints one JSON line: the result, each sensor's (white, black) and the screen
states. The calibration file is the one in the working directory.
"""
import json
import math
import os
import sys

import hal  # first: makes the platform library visible
import foundation
import kinematics
import optoline

foundation.set_log_threshold(3)
PRACTICE_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "maps",
                              "practice_table.ftmap")
PORTS = (0, 1, 2, 3)


def main(mode):
    board = hal.board()
    table = hal.WorldMap()
    table.load_ftmap(PRACTICE_TABLE)
    config = hal.RobotConfig()
    board.configure_sim(config, hal.SimMotorMap(), table, hal.Pose2D(100.0, 50.0, -math.pi / 2))
    sim = board.sim()
    for port, y in zip(PORTS, (3.0, 1.0, -1.0, -3.0)):
        sim.attach_line_sensor(port, 6.0, y)
    motors = [hal.Motor(0), hal.Motor(1)]
    kin = kinematics.DifferentialKinematics(*motors, wheel_radius_m=config.wheel_radius_m,
                                            track_width_m=config.track_width_m)
    sensors = [optoline.IRSensor(port) for port in PORTS]
    if mode == "sample":
        kin.apply_command(hal.ChassisVelocity(0.1, 0.0, 0.0), 0.01)
        board.set_auto_tick_enabled(True)
        ok = optoline.IRSensorCalibration.calibrateSensors(sensors, 3.0)
        board.set_auto_tick_enabled(False)
        kin.hard_stop()
    else:
        ok = optoline.IRSensorCalibration.calibrateSensors(sensors, usePre=True)
    print(json.dumps({
        "ok": ok,
        "thresholds": [[s.whiteThreshold, s.blackThreshold] for s in sensors],
        "setting": hal.ScreenRender.instance().current_setting,
        "states": hal.ScreenRender.recent_states(),
    }))


if __name__ == "__main__":
    main(sys.argv[1])
