"""IKinematics implemented in Python: the C++ callers (a Drive, the odometry
factory) reach the Python methods, and the object lives as long as they need it."""

import gc
import weakref

import pytest

hal = pytest.importorskip("hal")
kinematics = pytest.importorskip("kinematics")

V = hal.ChassisVelocity


def test_a_python_kinematics_drives_the_robot_through_a_drive(diff_robot, recording_kinematics):
    drive = pytest.importorskip("drive")
    recording = recording_kinematics(diff_robot.kinematics)
    d = drive.Drive(recording, drive.ChassisVelocityControlConfig(), diff_robot.imu)
    del recording
    gc.collect()  # the drive keeps the Python object (and its methods) alive

    start = diff_robot.pose().x
    d.set_velocity(V(0.2, 0.0, 0.0))
    for _ in range(100):
        d.update(0.01)
        diff_robot.step(0.01)
    assert diff_robot.pose().x - start == pytest.approx(17.0, abs=3.0)
    assert d.wheel_count() == 2 and not d.supports_lateral_motion()
    assert d.get_wheel_radius() == pytest.approx(0.03)
    assert d.get_motors() == diff_robot.motors
    d.hard_stop()
    assert all(hal.board().get_motor_state(ch).dir == hal.MotorDir.Off for ch in (0, 1))


def test_defaults_missing_methods_and_bad_return_values():
    class Partial(kinematics.IKinematics):
        def wheel_count(self):
            return 3

        def apply_command(self, command, dt):
            return "saturated"

    k = Partial()
    assert k.wheel_count() == 3
    assert k.get_max_wheel_velocity() == float("inf")  # the interface's defaults
    assert k.get_track_width() == 0.0
    with pytest.raises(RuntimeError, match="pure virtual"):
        k.estimate_state()
    drive = pytest.importorskip("drive")
    d = drive.Drive(k, drive.ChassisVelocityControlConfig(), hal.IMU())
    assert d.wheel_count() == 3
    with pytest.raises(RuntimeError):
        d.update(0.01)  # apply_command answered with something that is no CommandResult


def test_the_odometry_keeps_a_python_kinematics_alive(board, recording_kinematics):
    inner = kinematics.DifferentialKinematics(hal.Motor(0), hal.Motor(1))
    recording = recording_kinematics(inner)
    watch = weakref.ref(recording)
    odometry = hal.Platform.create_odometry(recording)
    del recording
    gc.collect()
    assert watch() is not None
    del odometry
    gc.collect()
    assert watch() is None


def test_command_result_is_a_plain_record():
    r = kinematics.CommandResult([1.0, 2.0], saturated=True)
    assert (r.entries, r.saturated) == ([1.0, 2.0], True)
    r.entries = [3.0]
    assert r.entries == [3.0]
    assert kinematics.CommandResult().entries == [] and not kinematics.CommandResult().saturated
