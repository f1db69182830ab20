"""The drive end to end on the simulated robot: closed-loop body velocity over the
platform's kinematics, and wheel speed estimation by the motor adapter."""

import math

import pytest

drive = pytest.importorskip("drive")
hal = pytest.importorskip("hal")
pytest.importorskip("kinematics")

DT = 0.01
# Open floor, so that no wall gets in the way of the runs below.
START = (250.0, 250.0, 0.0)


@pytest.fixture
def open_floor():
    world = hal.WorldMap()
    world.load_from_dict(500.0, 500.0, [])
    return world


def _tuned_config():
    config = drive.ChassisVelocityControlConfig()
    for axis in ("vx", "vy", "wz"):
        setattr(config, axis, drive.AxisVelocityControlConfig(hal.PidGains(0.3, 3.0, 0.0), hal.Feedforward(0.0, 1.0, 0.0)))
    return config


def _run(robot, d, seconds):
    """Steps drive and simulation together; returns the body-frame velocity history
    from the simulated pose (vx, vy in m/s, wz in rad/s per step)."""
    history = []
    prev = robot.pose()
    for _ in range(round(seconds / DT)):
        d.update(DT)
        robot.step(DT)
        pose = robot.pose()
        dx, dy = (pose.x - prev.x) / 100.0, (pose.y - prev.y) / 100.0
        heading = prev.theta
        vx = (math.cos(heading) * dx + math.sin(heading) * dy) / DT
        vy = (-math.sin(heading) * dx + math.cos(heading) * dy) / DT
        dtheta = math.atan2(math.sin(pose.theta - prev.theta), math.cos(pose.theta - prev.theta))
        history.append((vx, vy, dtheta / DT))
        prev = pose
    return history


def _mean(history, axis):
    return sum(sample[axis] for sample in history) / len(history)


def test_differential_drive_tracks_speed_and_yaw_rate(make_robot, open_floor):
    robot = make_robot("differential", start=START, world=open_floor)
    d = drive.Drive(robot.kinematics, _tuned_config(), robot.imu)
    d.set_velocity(hal.ChassisVelocity(0.2, 0.0, 0.5))

    _run(robot, d, 2.0)  # wheels settle
    settled = _run(robot, d, 1.0)
    # Within 2.5 % and 2 %: tighter than the open-loop error that whole-tick wheel
    # commands leave (about 5 % on yaw here).
    assert _mean(settled, 0) == pytest.approx(0.2, abs=0.005)
    assert _mean(settled, 2) == pytest.approx(0.5, abs=0.01)
    assert abs(_mean(settled, 1)) < 0.005  # a differential robot does not slide sideways

    d.hard_stop()
    robot.step(0.5)
    stopped = _run(robot, d, 0.2)
    assert abs(_mean(stopped, 0)) < 0.01 and abs(_mean(stopped, 2)) < 0.05


def test_four_wheel_drive_tracks_a_sideways_target(make_robot, open_floor):
    robot = make_robot("mecanum", start=START, world=open_floor)
    d = drive.Drive(robot.kinematics, _tuned_config(), robot.imu)
    assert d.supports_lateral_motion()
    d.set_velocity(hal.ChassisVelocity(0.0, 0.15, 0.0))

    _run(robot, d, 2.0)
    settled = _run(robot, d, 1.0)
    assert _mean(settled, 1) == pytest.approx(0.15, abs=0.005)
    assert abs(_mean(settled, 0)) < 0.005
    assert abs(_mean(settled, 2)) < 0.05
    assert abs(robot.pose().theta - START[2]) < 0.1


def test_motor_adapter_converges_to_the_commanded_wheel_speed(make_robot, open_floor):
    robot = make_robot("differential", start=START, world=open_floor)
    motor = robot.motors[0]
    adapter = drive.MotorAdapter(motor)
    ticks_to_rad = motor.get_calibration().ticks_to_rad
    # A whole number of ticks per 5 ms, so the command carries no rounding error.
    omega = 12 * ticks_to_rad * 200.0

    estimates = []
    for _ in range(200):
        adapter.set_velocity(omega, DT)
        robot.step(DT)
        estimates.append(adapter.get_velocity())
    late = estimates[-50:]
    assert sum(late) / len(late) == pytest.approx(omega, rel=0.03)
    assert estimates[0] == 0.0  # the first call only takes the baseline

    adapter.brake()
    for _ in range(100):
        robot.step(DT)
        adapter.update_encoder_velocity(DT)
    assert abs(adapter.get_velocity()) < 0.05 * omega
