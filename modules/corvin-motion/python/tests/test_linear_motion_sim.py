"""LinearMotion end to end on the simulated robot: motion -> drive -> kinematics -> HAL -> simulator.

Needs the hal, kinematics and drive modules; the tests skip when they are not built.
"""

import gc
import weakref

import pytest

foundation = pytest.importorskip("foundation")
motion = pytest.importorskip("motion")
drive = pytest.importorskip("drive")
hal = pytest.importorskip("hal")
pytest.importorskip("kinematics")

DT = 0.01
# What the robot may still roll after the settle test has passed.
COAST_M = 0.01


def build(robot, axis, distance, pid=None):
    """A LinearMotion on a fresh drive; returns it with its drive, record and config."""
    d = drive.Drive(robot.kinematics, drive.ChassisVelocityControlConfig(), robot.imu)
    if pid is None:
        pid = motion.UnifiedMotionPidConfig(linear=motion.AxisConstraints(0.3, 0.6),
                                            lateral=motion.AxisConstraints(0.2, 0.5))
    config = motion.LinearMotionConfig()
    config.axis = axis
    config.distance_m = distance
    return motion.LinearMotion(d, robot.odometry, pid, config), d, pid, config


def make_motion(robot, axis, distance, pid=None):
    m, _, pid, _ = build(robot, axis, distance, pid)
    return m, pid


def run(robot, m, limit=2000):
    cycles = 0
    while not m.is_finished() and cycles < limit:
        m.update(DT)
        robot.step(DT)
        cycles += 1
    # Let the robot come to rest while the finished motion holds zero.
    for _ in range(50):
        m.update(DT)
        robot.step(DT)
    return cycles


@pytest.mark.parametrize("kind, start, axis, distance", [
    ("differential", (80.0, 30.0, 0.0), "Forward", 0.5),
    ("mecanum", (60.0, 60.0, 0.0), "Lateral", -0.3),
])
def test_linear_motion_reaches_its_distance(make_robot, kind, start, axis, distance):
    robot = make_robot(kind, start=start)
    m, pid = make_motion(robot, getattr(motion.LinearAxis, axis), distance)
    cycles = run(robot, m)
    assert m.is_finished(), f"not finished after {cycles} cycles"
    assert m.has_reached_distance()

    pose = robot.odometry.get_pose()
    along, across = (pose.x, pose.y) if axis == "Forward" else (pose.y, pose.x)
    assert along == pytest.approx(distance, abs=pid.distance_tolerance_m + COAST_M)
    assert abs(across) < 0.01
    assert abs(pose.heading) < 0.02

    telemetry = m.get_telemetry()
    assert len(telemetry) == cycles - 1  # the settle cycle leaves no record
    peak = max(abs(r.setpoint_velocity_mps) for r in telemetry)
    limit = pid.linear.max_velocity if axis == "Forward" else pid.lateral.max_velocity
    assert peak == pytest.approx(limit)
    assert telemetry[-1].setpoint_position_m == distance


def test_motion_keeps_its_drive_odometry_and_config_alive(make_robot):
    robot = make_robot("differential")
    m, d, pid, _ = build(robot, motion.LinearAxis.Forward, 0.2)
    refs = [weakref.ref(o) for o in (d, robot.odometry, pid)]
    robot.odometry = None  # the fixture's own reference
    del d, pid
    gc.collect()
    assert all(r() is not None for r in refs)
    assert run(robot, m) < 2000
    assert m.is_finished()
    del m
    gc.collect()
    assert all(r() is None for r in refs)


def test_config_is_copied_and_telemetry_lists_are_independent(make_robot):
    robot = make_robot("differential")
    m, _, _, config = build(robot, motion.LinearAxis.Forward, 0.2)
    config.distance_m = 5.0  # does not reach the motion
    m.update(DT)
    first = m.get_telemetry()
    second = m.get_telemetry()
    assert first is not second
    assert first[0] is not second[0]
    assert first[0].target_m == 0.2
    m.update(DT)
    assert len(first) == 1 and len(m.get_telemetry()) == 2
    with pytest.raises(AttributeError):
        first[0].target_m = 1.0  # telemetry is read-only


def test_unset_constraints_raise_value_error_with_the_profile_text(make_robot):
    robot = make_robot("differential")
    m, _ = make_motion(robot, motion.LinearAxis.Forward, 0.5, pid=motion.UnifiedMotionPidConfig())
    with pytest.raises(ValueError, match="^TrapezoidalProfile: max_velocity must be positive$"):
        m.update(DT)
    pid = motion.UnifiedMotionPidConfig(linear=motion.AxisConstraints(0.3, 0.6, -0.1))
    m, _ = make_motion(robot, motion.LinearAxis.Forward, 0.5, pid=pid)
    with pytest.raises(ValueError, match="^TrapezoidalProfile: max_deceleration must be >= 0$"):
        m.update(DT)
    pid = motion.UnifiedMotionPidConfig(linear=motion.AxisConstraints(0.3, 0.0))
    m, _ = make_motion(robot, motion.LinearAxis.Forward, 0.5, pid=pid)
    with pytest.raises(ValueError, match="^TrapezoidalProfile: max_acceleration must be positive$"):
        m.update(DT)


def test_constructor_rejects_none(make_robot):
    robot = make_robot("differential")
    d = drive.Drive(robot.kinematics, drive.ChassisVelocityControlConfig(), robot.imu)
    args = [d, robot.odometry, motion.UnifiedMotionPidConfig(), motion.LinearMotionConfig()]
    for i in range(4):
        bad = list(args)
        bad[i] = None
        with pytest.raises(TypeError):
            motion.LinearMotion(*bad)


@pytest.mark.parametrize("bad", [float("nan"), float("inf")])
def test_a_non_finite_distance_is_refused_before_the_robot_moves(make_robot, bad):
    robot = make_robot("differential")
    with pytest.raises(ValueError, match="^LinearMotion: distance_m must be finite$"):
        make_motion(robot, motion.LinearAxis.Forward, bad)
    assert robot.board.get_motor_state(0).value == 0


def test_a_non_finite_warm_start_speed_is_refused_and_changes_nothing(make_robot):
    robot = make_robot("differential")
    m, _ = make_motion(robot, motion.LinearAxis.Forward, 0.3)
    with pytest.raises(ValueError, match="^LinearMotion: initial_velocity_mps must be finite$"):
        m.start_warm(0.0, float("nan"))
    assert not m.has_reached_distance()  # still not started
    start = robot.pose()
    run(robot, m)
    assert m.is_finished()
    assert (robot.pose().x - start.x) / 100.0 == pytest.approx(0.3, abs=COAST_M + 0.01)


def test_warm_start_override_and_hard_stop_suppression(make_robot):
    robot = make_robot("differential")
    m, _ = make_motion(robot, motion.LinearAxis.Forward, 0.3)
    m.set_suppress_hard_stop(True)
    m.start_warm(0.0, 0.25)
    m.set_omega_override(0.0)
    with pytest.raises(ValueError, match="^LinearMotion: omega must be finite$"):
        m.set_omega_override(float("nan"))  # the override of 0.0 stays
    m.update(DT)
    record = m.get_telemetry()[0]
    assert record.setpoint_velocity_mps == pytest.approx(0.25 + 0.6 * DT)
    assert record.pid_heading_raw == 0.0 and record.cmd_wz_radps == 0.0
    m.clear_omega_override()
    assert m.get_filtered_velocity() == pytest.approx(record.filtered_velocity_mps)
    run(robot, m)
    assert m.is_finished()
