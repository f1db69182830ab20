"""The motion module's classes that need no robot: records, views, enumerations."""

import gc
import os
import subprocess
import sys

import pytest

foundation = pytest.importorskip("foundation")
motion = pytest.importorskip("motion")

DISTANCE = (2.0, 0.0, 0.5, 10.0, 0.01, 0.3, -10.0, 10.0)
HEADING = (2.0, 0.0, 0.3, 10.0, 0.01, 0.3, -10.0, 10.0)
PID_FIELDS = ("kp", "ki", "kd", "integral_limit", "tolerance", "derivative_filter", "output_min", "output_max")
SCALARS = {
    "velocity_ff": 1.0,
    "saturation_derating_factor": 0.9,
    "saturation_min_scale": 0.2,
    "saturation_recovery_rate": 0.03,
    "heading_saturation_derating_factor": 0.85,
    "heading_min_scale": 0.25,
    "heading_recovery_rate": 0.05,
    "saturation_hold_cycles": 5,
    "saturation_recovery_threshold": 0.95,
    "distance_tolerance_m": 0.01,
    "angle_tolerance_rad": 0.035,
    "heading_saturation_error_rad": 0.01,
    "heading_recovery_error_rad": 0.005,
}
AXES = ("linear", "lateral", "angular")


def pid_values(p):
    return tuple(getattr(p, f) for f in PID_FIELDS)


def axis_values(a):
    return (a.max_velocity, a.acceleration, a.deceleration)


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(motion.__file__))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


def test_import_needs_the_pid_config_type_first():
    without = run_python("import motion")
    assert without.returncode != 0
    assert "ImportError" in without.stderr
    assert "default argument" in without.stderr
    with_foundation = run_python("import foundation, motion; print(motion.__doc__)")
    assert with_foundation.returncode == 0, with_foundation.stderr
    assert with_foundation.stdout.strip() == "Python bindings for corvin-motion"


@pytest.mark.parametrize("kwargs", [{}, {"saturation_hold_cycles": 3}])
def test_unified_config_defaults(kwargs):
    c = motion.UnifiedMotionPidConfig(**kwargs)
    assert pid_values(c.distance) == DISTANCE
    assert pid_values(c.heading) == HEADING
    for name, value in SCALARS.items():
        assert getattr(c, name) == kwargs.get(name, value), name
    assert isinstance(c.saturation_hold_cycles, int)
    for axis in AXES:
        assert axis_values(getattr(c, axis)) == (0.0, 0.0, 0.0)


def test_unified_config_takes_all_eighteen_keywords():
    values = {name: (7 if name == "saturation_hold_cycles" else 0.5 + i) for i, name in enumerate(SCALARS)}
    pid = foundation.PidConfig(kp=1.0, ki=2.0)
    c = motion.UnifiedMotionPidConfig(
        distance=pid, heading=pid, linear=motion.AxisConstraints(1.0, 2.0, 3.0),
        lateral=motion.AxisConstraints(max_velocity=4.0), angular=motion.AxisConstraints(deceleration=5.0),
        **values)
    for name, value in values.items():
        assert getattr(c, name) == value
    assert (c.distance.kp, c.heading.ki) == (1.0, 2.0)
    assert axis_values(c.linear) == (1.0, 2.0, 3.0)
    assert axis_values(c.lateral) == (4.0, 0.0, 0.0)
    assert axis_values(c.angular) == (0.0, 0.0, 5.0)
    pid.kp = 9.0  # the arguments were copied
    assert c.distance.kp == 1.0


@pytest.mark.parametrize("name", ["distance", "heading", "linear", "lateral", "angular"])
def test_unified_config_rejects_none_records(name):
    with pytest.raises(TypeError):
        motion.UnifiedMotionPidConfig(**{name: None})


def test_nested_records_read_as_views_and_assign_as_copies():
    c = motion.UnifiedMotionPidConfig()
    c.angular.max_velocity = 2.0
    assert c.angular.max_velocity == 2.0
    c.heading.kd = 0.7
    assert c.heading.kd == 0.7

    given = motion.AxisConstraints(1.0, 2.0, 3.0)
    c.linear = given
    given.max_velocity = 9.0
    assert c.linear.max_velocity == 1.0

    view = motion.UnifiedMotionPidConfig(velocity_ff=0.5).lateral  # the view keeps its owner alive
    gc.collect()
    view.acceleration = 1.5
    assert view.acceleration == 1.5


def test_axis_constraints():
    assert axis_values(motion.AxisConstraints()) == (0.0, 0.0, 0.0)
    a = motion.AxisConstraints(max_velocity=0.5, acceleration=1.0, deceleration=2)
    assert axis_values(a) == (0.5, 1.0, 2.0)
    a.deceleration = 0.25
    assert a.deceleration == 0.25


def test_linear_axis_members_stay_inside_the_enum():
    assert int(motion.LinearAxis.Forward) == 0
    assert int(motion.LinearAxis.Lateral) == 1
    assert not hasattr(motion, "Forward")
    assert not hasattr(motion, "Lateral")


def test_linear_config_defaults_and_doc():
    c = motion.LinearMotionConfig()
    assert c.axis == motion.LinearAxis.Forward
    assert (c.distance_m, c.speed_scale, c.target_heading_rad, c.has_distance_target) == (0.0, 1.0, 0.0, True)
    c.axis = motion.LinearAxis.Lateral
    c.distance_m = -0.3
    assert (c.axis, c.distance_m) == (motion.LinearAxis.Lateral, -0.3)
    assert motion.LinearMotionConfig.has_distance_target.__doc__.startswith(
        "True when distance_m is a real positional goal.")


def test_classes_without_python_constructors():
    with pytest.raises(TypeError):
        motion.LinearMotionTelemetry()
    with pytest.raises(TypeError):
        motion.Motion()
    assert issubclass(motion.LinearMotion, motion.Motion)


def test_registration_order_puts_the_base_first():
    names = [n for n in vars(motion) if not n.startswith("__")]
    assert names[:7] == ["AxisConstraints", "UnifiedMotionPidConfig", "Motion", "LinearAxis",
                         "LinearMotionConfig", "LinearMotionTelemetry", "LinearMotion"]


TRAVEL_FIELDS = ["time_s", "dt", "target_m", "position_m", "predicted_m", "cross_track_m", "distance_error_m",
                 "actual_error_m", "yaw_error_rad", "filtered_velocity_mps", "cmd_vx_mps", "cmd_vy_mps",
                 "cmd_wz_radps", "pid_primary_raw", "pid_cross_raw", "pid_heading_raw", "setpoint_position_m",
                 "setpoint_velocity_mps", "heading_rad", "speed_scale", "heading_scale", "saturated"]
ARC_FIELDS = ["time_s", "dt", "target_angle_rad", "heading_rad", "heading_error_rad", "arc_position_m",
              "arc_target_m", "filtered_velocity_radps", "cmd_vx_mps", "cmd_vy_mps", "cmd_wz_radps", "pid_raw",
              "setpoint_position_rad", "setpoint_velocity_radps", "saturated"]


def test_the_motion_groups_follow_the_linear_one_in_order():
    names = [n for n in vars(motion) if not n.startswith("__")]
    assert names[7:] == ["DiagonalMotionConfig", "DiagonalMotionTelemetry", "DiagonalMotion",
                         "TurnConfig", "TurnMotion",
                         "ArcMotionConfig", "ArcMotionTelemetry", "ArcMotion",
                         "SplineMotionConfig", "SplineMotionTelemetry", "SplineMotion"]


@pytest.mark.parametrize("cls, defaults", [
    ("DiagonalMotionConfig", {"angle_rad": 0.0, "distance_m": 0.0, "speed_scale": 1.0, "target_heading_rad": 0.0,
                              "has_distance_target": True}),
    ("TurnConfig", {"target_angle_rad": 0.0, "speed_scale": 1.0, "kS": 0.0, "has_angle_target": True}),
    ("ArcMotionConfig", {"radius_m": 0.0, "arc_angle_rad": 0.0, "speed_scale": 1.0, "lateral": False}),
])
def test_motion_configs_read_back_their_defaults_and_take_new_values(cls, defaults):
    config = getattr(motion, cls)()
    for name, value in defaults.items():
        assert getattr(config, name) == value and type(getattr(config, name)) is type(value), name
        setattr(config, name, (not value) if isinstance(value, bool) else 0.25)
        assert getattr(config, name) == ((not value) if isinstance(value, bool) else 0.25), name


def test_flag_and_method_doc_texts():
    assert motion.DiagonalMotionConfig.has_distance_target.__doc__ == motion.LinearMotionConfig.has_distance_target.__doc__
    assert motion.TurnConfig.has_angle_target.__doc__ == (
        "True when target_angle_rad is a real angular goal. Set False when the turn is terminated by an external "
        "until-condition (required for SpeedMode, where BEMF-based heading integration is unavailable).")
    docs = {
        (motion.TurnMotion, "start_warm"): "Begin turn from current state without resetting odometry.",
        (motion.TurnMotion, "has_reached_angle"): "Check if target angle is reached (ignores velocity settling).",
        (motion.TurnMotion, "get_filtered_velocity"): "Current filtered angular velocity (rad/s).",
        (motion.TurnMotion, "set_suppress_hard_stop"): "When true, complete() will not call hardStop().",
        (motion.ArcMotion, "start_warm"): "Begin arc from current state without resetting odometry.",
        (motion.ArcMotion, "has_reached_angle"): "Check if target arc angle is reached (ignores velocity settling).",
        (motion.ArcMotion, "get_filtered_velocity"): "Current filtered angular velocity (rad/s).",
        (motion.ArcMotion, "set_suppress_hard_stop"): "When true, complete() will not call hardStop().",
    }
    for (cls, method), text in docs.items():
        assert getattr(cls, method).__doc__.strip().endswith(text), (cls, method)
    for cls in (motion.TurnMotion, motion.ArcMotion):
        assert "start_warm(self: motion.%s, heading_offset_rad: float, initial_angular_velocity: float)" % (
            cls.__name__) in cls.start_warm.__doc__


def test_each_motion_has_exactly_its_own_methods():
    def public(cls):
        return {n for n in dir(cls) if not n.startswith("_")}

    base = {"start", "update", "is_finished"}
    assert public(motion.DiagonalMotion) == base | {"get_telemetry"}
    assert public(motion.TurnMotion) == base | {"start_warm", "has_reached_angle", "set_suppress_hard_stop",
                                                "get_filtered_velocity"}
    assert public(motion.ArcMotion) == base | {"start_warm", "has_reached_angle", "set_suppress_hard_stop",
                                               "get_filtered_velocity", "get_telemetry"}
    assert public(motion.SplineMotion) == base | {"get_telemetry"}
    for cls in (motion.DiagonalMotion, motion.TurnMotion, motion.ArcMotion, motion.SplineMotion):
        assert issubclass(cls, motion.Motion)


@pytest.mark.parametrize("cls, fields", [("DiagonalMotionTelemetry", TRAVEL_FIELDS), ("ArcMotionTelemetry", ARC_FIELDS)])
def test_telemetry_records_are_read_only_without_a_constructor(cls, fields):
    record_type = getattr(motion, cls)
    with pytest.raises(TypeError):
        record_type()
    assert sorted(n for n in dir(record_type) if not n.startswith("_")) == sorted(fields)
    for name in fields:
        assert getattr(record_type, name).fset is None, name
