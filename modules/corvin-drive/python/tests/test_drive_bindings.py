"""Binding rules of the drive module: views and copies, keep-alives, argument
checks, and a Drive over a kinematics written in Python."""

import gc
import math
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

drive = pytest.importorskip("drive")


def _platform():
    try:
        import hal
        import kinematics
    except ImportError as exc:  # the platform layer is built by another target
        pytest.skip(f"platform modules unavailable: {exc}")
    return hal, kinematics


def test_module_doc_and_class_order():
    assert drive.__doc__ == "Python bindings for corvin-drive"
    classes = [name for name, value in vars(drive).items() if isinstance(value, type)]
    assert classes == [
        "VelocityController",
        "MotorAdapter",
        "AxisVelocityControlConfig",
        "ChassisVelocityControlConfig",
        "Drive",
    ]


def test_method_docs():
    docs = {
        "get_velocity_control_config": "Get the current velocity control config (copy)",
        "get_wheel_radius": "Get the wheel radius from kinematics in meters",
        "apply_power_command": "Command motors at raw open-loop power using kinematics for direction",
        "supports_lateral_motion": "Query whether the drivetrain can strafe sideways (delegates to kinematics)",
        "get_motors": "Get all drive motors managed by the kinematics",
    }
    for name, text in docs.items():
        assert getattr(drive.Drive, name).__doc__.rstrip().endswith(text), name


def test_import_needs_no_outside_python_types():
    # Only the platform library has to be in the global symbol scope; the Python
    # types of hal, foundation and kinematics are needed first by the calls.
    build = os.path.dirname(drive.__file__)
    script = textwrap.dedent(
        f"""
        import ctypes, os, sys
        ctypes.CDLL(os.path.join({build!r}, "libverdal.so"), mode=ctypes.RTLD_GLOBAL)
        sys.path.insert(0, {build!r})
        import drive
        assert "hal" not in sys.modules and "foundation" not in sys.modules
        config = drive.ChassisVelocityControlConfig()
        for call in (lambda: drive.VelocityController(None, None), lambda: config.vx.pid):
            try:
                call()
            except TypeError:
                pass
            else:
                raise SystemExit("expected TypeError")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr


# --- VelocityController ---------------------------------------------------------


def test_velocity_controller_compute_and_views():
    hal, _ = _platform()
    vc = drive.VelocityController(hal.PidGains(0.0, 0.0, 0.0), hal.Feedforward(0.0, 1.0, 0.0))
    assert vc.compute(1.0, 0.0, 0.0, 0.01, 0.5) == (0.5, True)
    assert vc.compute(w_ref=0.25, a_ref=0, w_meas=0, dt=0.01, u_max=1) == (0.25, False)

    gains = vc.gains()
    gains.kp = 2.0  # a view: the controller changes
    assert vc.gains().kp == 2.0
    assert vc.compute(1.0, 0.0, 0.5, 0.0, math.inf) == (2.0, False)  # 1 + 2 * 0.5

    ff = vc.ff()
    del vc
    gc.collect()
    assert ff.kV == 1.0  # the view keeps its controller alive
    assert gains.kp == 2.0


def test_velocity_controller_needs_foundation_records():
    with pytest.raises(TypeError):
        drive.VelocityController(None, None)
    with pytest.raises(TypeError):
        drive.VelocityController(1.0, 2.0)


def test_set_gains_copies_the_value():
    hal, _ = _platform()
    vc = drive.VelocityController(hal.PidGains(), hal.Feedforward())
    g = hal.PidGains(1.0, 2.0, 3.0)
    vc.set_gains(g)
    g.kp = 9.0
    assert (vc.gains().kp, vc.gains().ki, vc.gains().kd) == (1.0, 2.0, 3.0)
    vc.set_ff(hal.Feedforward(0.1, 0.2, 0.3))
    assert vc.ff().kA == 0.3


# --- configuration records -------------------------------------------------------


def test_config_defaults():
    axis = drive.AxisVelocityControlConfig()
    assert (axis.ff.kS, axis.ff.kV, axis.ff.kA) == (0.0, 1.0, 0.0)
    chassis = drive.ChassisVelocityControlConfig()
    assert (chassis.wz.pid.kp, chassis.wz.pid.ki, chassis.wz.pid.kd) == (0.0, 0.0, 0.0)
    with pytest.raises(TypeError):
        drive.ChassisVelocityControlConfig(axis, axis, axis)


def test_config_properties_are_views_and_assignment_copies():
    hal, _ = _platform()
    chassis = drive.ChassisVelocityControlConfig()
    chassis.vx.pid.kp = 3.0  # through two views into the outer record
    assert chassis.vx.pid.kp == 3.0

    axis = drive.AxisVelocityControlConfig(hal.PidGains(1.0, 0.5, 0.0), hal.Feedforward(0.0, 2.0, 0.0))
    chassis.wz = axis
    axis.ff.kV = 5.0
    assert chassis.wz.ff.kV == 2.0
    assert chassis.wz.pid.ki == 0.5

    pid = hal.PidGains(7.0, 0.0, 0.0)
    axis.pid = pid
    pid.kp = 8.0
    assert axis.pid.kp == 7.0

    view = chassis.vy
    del chassis
    gc.collect()
    view.ff.kS = 0.25  # the view keeps the record alive
    assert view.ff.kS == 0.25

    with pytest.raises(TypeError):
        axis.pid = None


# --- Drive over a Python kinematics ---------------------------------------------


def _recording_kinematics(kinematics_module, hal):
    class Recording(kinematics_module.IKinematics):
        def __init__(self):
            super().__init__()
            self.commands = []
            self.power = []
            self.stops = 0
            self.estimate = hal.ChassisVelocity(0.0, 0.0, 0.0)
            self.saturate = False

        def wheel_count(self):
            return 3

        def apply_command(self, command, dt):
            self.commands.append((command.vx, command.vy, command.wz, dt))
            return kinematics_module.CommandResult([1.0, 2.0, 3.0], self.saturate)

        def estimate_state(self):
            return self.estimate

        def hard_stop(self):
            self.stops += 1

        def supports_lateral_motion(self):
            return True

        def get_wheel_radius(self):
            return 0.035

        def get_motors(self):
            return []

        def apply_power_command(self, direction, power_percent):
            self.power.append((direction.vx, direction.vy, direction.wz, power_percent))

    return Recording()


@pytest.fixture
def py_drive(board):
    hal, kinematics_module = _platform()
    kin = _recording_kinematics(kinematics_module, hal)
    imu = hal.IMU()
    return hal, kin, imu, drive.Drive(kin, drive.ChassisVelocityControlConfig(), imu)


def test_drive_with_python_kinematics(py_drive):
    hal, kin, imu, d = py_drive
    kin.saturate = True
    d.set_velocity(hal.ChassisVelocity(0.3, -0.1, 0.5))
    assert d.update(0.02) is None  # saturation is not reported to Python
    assert kin.commands == [(0.3, -0.1, 0.5, 0.02)]
    assert d.wheel_count() == 3
    assert d.get_wheel_radius() == 0.035
    assert d.supports_lateral_motion() is True
    assert d.get_motors() == []

    kin.estimate = hal.ChassisVelocity(0.1, 0.2, 9.0)
    state = d.estimate_state()
    assert (state.vx, state.vy) == (0.1, 0.2)
    assert abs(state.wz) < 0.05  # gyro of a robot at rest, not the kinematics' wz
    state.vx = 4.0  # an independent value
    assert d.estimate_state().vx == 0.1

    d.hard_stop()
    assert kin.stops == 1
    d.update(0.01)
    assert kin.commands[-1][:3] == (0.0, 0.0, 0.0)


def test_apply_power_command_takes_an_int(py_drive):
    hal, kin, _, d = py_drive
    v = hal.ChassisVelocity(1.0, 0.0, 0.0)
    with pytest.raises(TypeError):
        d.apply_power_command(v, 50.0)
    with pytest.raises(TypeError):
        d.apply_power_command(v, 2**31)
    with pytest.raises(TypeError):
        d.apply_power_command(None, 50)
    assert kin.power == []
    d.apply_power_command(direction=v, power_percent=50)
    assert kin.power == [(1.0, 0.0, 0.0, 50)]


def test_config_copy_leaves_drive_unchanged(py_drive):
    hal, kin, _, d = py_drive
    config = d.get_velocity_control_config()
    config.vx.ff.kV = 2.0
    assert d.get_velocity_control_config().vx.ff.kV == 1.0
    d.set_velocity(hal.ChassisVelocity(0.5, 0.0, 0.0))
    d.update(0.01)
    assert kin.commands[-1][0] == 0.5

    d.set_velocity_control_config(config)
    d.update(0.01)
    assert kin.commands[-1][0] == 1.0
    assert d.get_velocity_control_config().vx.ff.kV == 2.0


def test_controllers_integrate_and_reset(py_drive):
    hal, kin, _, d = py_drive
    config = drive.ChassisVelocityControlConfig()
    config.vx = drive.AxisVelocityControlConfig(hal.PidGains(0.0, 10.0, 0.0), hal.Feedforward(0.0, 1.0, 0.0))
    d.set_velocity_control_config(config)
    d.set_velocity(hal.ChassisVelocity(1.0, 0.0, 0.0))
    d.update(0.1)
    d.update(0.1)
    d.soft_stop()
    d.update(0.1)
    assert kin.commands[-1][0] == pytest.approx(2.0)  # the integral outlives a soft stop
    d.reset_velocity_controllers()
    d.update(0.1)
    assert kin.commands[-1][0] == 0.0


def test_drive_rejects_null_kinematics(board):
    hal, _ = _platform()
    with pytest.raises(ValueError, match="^Kinematics pointer cannot be null$"):
        drive.Drive(None, drive.ChassisVelocityControlConfig(), hal.IMU())


def test_drive_rejects_wrong_argument_types(board):
    hal, kinematics_module = _platform()
    kin = _recording_kinematics(kinematics_module, hal)
    with pytest.raises(TypeError):
        drive.Drive(kin, None, hal.IMU())
    with pytest.raises(TypeError):
        drive.Drive(kin, drive.ChassisVelocityControlConfig(), None)
    with pytest.raises(TypeError):
        drive.Drive(object(), drive.ChassisVelocityControlConfig(), hal.IMU())
    d = drive.Drive(kin, drive.ChassisVelocityControlConfig(), hal.IMU())
    with pytest.raises(TypeError):
        d.set_velocity(None)
    with pytest.raises(TypeError):
        d.set_velocity_control_config(None)
    assert kin.commands == []


def test_exceptions_from_python_kinematics_propagate(py_drive):
    _, kin, _, d = py_drive

    def broken(command, dt):
        raise RuntimeError("wheel bus down")

    kin.apply_command = broken
    with pytest.raises(RuntimeError, match="wheel bus down"):
        d.update(0.01)


def test_drive_keeps_kinematics_and_imu_alive(board):
    hal, kinematics_module = _platform()
    released = []

    def build():
        kin = _recording_kinematics(kinematics_module, hal)
        imu = hal.IMU()
        weakref.finalize(kin, released.append, "kinematics")
        weakref.finalize(imu, released.append, "imu")
        return drive.Drive(kin, drive.ChassisVelocityControlConfig(), imu), kin.commands

    d, commands = build()
    gc.collect()
    d.set_velocity(hal.ChassisVelocity(0.2, 0.0, 0.0))
    d.update(0.01)  # the Python override is still there to call
    assert commands == [(0.2, 0.0, 0.0, 0.01)]
    assert released == []

    del d
    gc.collect()
    assert sorted(released) == ["imu", "kinematics"]


# --- motors ------------------------------------------------------------------------


def test_get_motors_returns_existing_objects(board):
    hal, kinematics_module = _platform()
    left, right = hal.Motor(0), hal.Motor(1)
    kin = kinematics_module.DifferentialKinematics(left, right)
    d = drive.Drive(kin, drive.ChassisVelocityControlConfig(), hal.IMU())
    motors = d.get_motors()
    assert motors[0] is left and motors[1] is right


def test_motors_from_get_motors_outlive_the_script_references(board):
    hal, kinematics_module = _platform()

    def build():
        kin = kinematics_module.DifferentialKinematics(hal.Motor(0), hal.Motor(1))
        return drive.Drive(kin, drive.ChassisVelocityControlConfig(), hal.IMU())

    d = build()
    gc.collect()
    motors = d.get_motors()  # native motors owned by the kinematics alone
    assert [m.get_port() for m in motors] == [0, 1]
    del d
    gc.collect()
    # Each motor keeps the drive, and through it the kinematics, alive.
    motors[1].set_velocity(5)
    assert board.get_motor_state(1).value == 5
    assert [m.get_port() for m in motors] == [0, 1]


def test_motor_adapter_null_motor_warns():
    hal, _ = _platform()
    import foundation

    foundation.start_log_capture()
    adapter = drive.MotorAdapter(None)
    logs = foundation.stop_log_capture()
    assert (3, "/project/modules/corvin-drive/src/motor_adapter", "MotorAdapter constructed with null motor pointer") in logs
    adapter.set_velocity(5.0, 0.01)
    adapter.update_encoder_velocity(0.01)
    adapter.brake()
    assert adapter.get_velocity() == 0.0


def test_motor_adapter_keeps_its_motor_alive(board):
    hal, _ = _platform()
    released = []

    def build():
        motor = hal.Motor(2)
        weakref.finalize(motor, released.append, "motor")
        return drive.MotorAdapter(motor)

    adapter = build()
    gc.collect()
    assert released == []
    adapter.set_velocity(10.0, 0.01)  # the motor is still there to command
    del adapter
    gc.collect()
    assert released == ["motor"]


def test_motor_adapter_nan_and_huge_commands_are_safe(board):
    hal, _ = _platform()
    motor = hal.Motor(0)
    adapter = drive.MotorAdapter(motor)
    adapter.set_velocity(3.0, 0.01)
    assert board.get_motor_state(0).value != 0
    adapter.set_velocity(float("nan"), 0.01)
    assert board.get_motor_state(0).value == 0
    # Out-of-range commands saturate, symmetrically so an inverted motor can negate them.
    adapter.set_velocity(1e300, 0.01)
    assert board.get_motor_state(0).value == 2**31 - 1
    inverted = drive.MotorAdapter(hal.Motor(1, True))
    inverted.set_velocity(-math.inf, 0.01)
    state = board.get_motor_state(1)
    assert (state.dir, state.value) == (hal.MotorDir.Forward, 2**31 - 1)
