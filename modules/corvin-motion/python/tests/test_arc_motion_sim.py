"""ArcMotion end to end on the simulated robot: motion -> drive -> kinematics -> HAL -> simulator."""

import math

import pytest

foundation = pytest.importorskip("foundation")
motion = pytest.importorskip("motion")
pytest.importorskip("drive")
hal = pytest.importorskip("hal")
pytest.importorskip("kinematics")

DT = 0.01
TOLERANCE = 0.035  # the record's angle_tolerance_rad
# Table poses (cm, rad) with room for a 30 cm arc to the left, or to the right.
LEFT_ARC_START = (30.0, 20.0, 0.0)
RIGHT_ARC_START = (30.0, 100.0, 0.0)


def arc_config(radius, angle, lateral=False):
    config = motion.ArcMotionConfig()
    config.radius_m = radius
    config.arc_angle_rad = angle
    config.lateral = lateral
    return config


@pytest.mark.parametrize("kind, angle, start, seconds, miss_m", [
    ("mecanum", math.pi / 2, LEFT_ARC_START, (2.0, 2.4), 0.03),
    ("mecanum", -math.pi / 2, RIGHT_ARC_START, (2.0, 2.4), 0.03),
    ("differential", math.pi / 2, LEFT_ARC_START, (2.3, 2.7), 0.05),
    ("differential", -math.pi / 2, RIGHT_ARC_START, (2.3, 2.7), 0.05),
])
def test_a_quarter_arc_ends_on_the_circle(make_robot, chassis, tuning, run_motion, kind, angle, start, seconds,
                                          miss_m):
    robot = make_robot(kind, start=start)
    m = motion.ArcMotion(chassis(robot), robot.odometry, tuning, arc_config(0.3, angle))
    run = run_motion(robot, m)
    assert run.finished
    assert seconds[0] <= run.seconds <= seconds[1]
    forward, left = run.offset()
    assert math.hypot(forward - 0.3, left - math.copysign(0.3, angle)) < miss_m
    assert abs(run.turned() - angle) <= TOLERANCE
    assert m.has_reached_angle()

    records = m.get_telemetry()
    assert len(records) == run.cycles - 1  # none in the settle cycle
    assert all(r.target_angle_rad == angle for r in records)
    assert all(r.arc_target_m == pytest.approx(0.3 * abs(angle)) for r in records)
    assert all(r.cmd_vy_mps == 0.0 and r.cmd_vx_mps >= 0.0 for r in records)


@pytest.mark.parametrize("angle, start", [(math.pi / 2, (200.0, 20.0, 0.0)), (-math.pi / 2, (200.0, 100.0, 0.0))])
def test_a_sideways_arc_translates_to_the_side_of_its_angle(make_robot, chassis, tuning, run_motion, angle, start):
    robot = make_robot("mecanum", start=start)
    m = motion.ArcMotion(chassis(robot), robot.odometry, tuning, arc_config(0.3, angle, lateral=True))
    run = run_motion(robot, m)
    assert run.finished
    records = m.get_telemetry()
    assert all(r.cmd_vx_mps == 0.0 for r in records)
    assert all(r.cmd_vy_mps * angle >= 0.0 for r in records)
    # Moving sideways around the circle, the centre stays behind the robot.
    forward, left = run.offset()
    assert math.hypot(forward + 0.3, left - math.copysign(0.3, angle)) < 0.03


def test_arcs_beyond_half_a_turn_settle_without_an_extra_lap(make_robot, chassis, tuning, run_motion):
    robot = make_robot("mecanum", start=(60.0, 20.0, 0.0))
    m = motion.ArcMotion(chassis(robot), robot.odometry, tuning, arc_config(0.2, 4.0))
    run = run_motion(robot, m)
    assert run.finished
    assert 3.0 <= run.seconds <= 3.6
    assert abs(math.remainder(run.end.theta - run.start.theta - 4.0, 2 * math.pi)) <= TOLERANCE
    assert m.get_telemetry()[-1].heading_rad == pytest.approx(4.0, abs=0.05)  # unwrapped

    # Half a turn: an overshoot across pi must not count as a whole lap more.
    robot = make_robot("mecanum", start=(60.0, 20.0, 0.0))
    m = motion.ArcMotion(chassis(robot), robot.odometry, tuning, arc_config(0.2, math.pi))
    run = run_motion(robot, m)
    assert run.finished
    assert run.path_m == pytest.approx(0.2 * math.pi, abs=0.03)


def test_warm_start_and_reached_angle(make_robot, chassis, tuning, run_motion):
    robot = make_robot("mecanum", start=(60.0, 20.0, 0.0))
    m = motion.ArcMotion(chassis(robot), robot.odometry, tuning, arc_config(0.2, 1.0))
    m.start_warm(0.7, 0.4)
    assert m.get_filtered_velocity() == 0.4
    assert m.get_telemetry() == []
    assert not m.has_reached_angle()
    m.set_suppress_hard_stop(True)
    run = run_motion(robot, m)
    assert run.finished and m.has_reached_angle()
    assert run.turned() == pytest.approx(1.0, abs=TOLERANCE)
    with pytest.raises(ValueError, match="^ArcMotion: initial_angular_velocity must be finite$"):
        m.start_warm(0.0, float("inf"))
    assert m.is_finished()  # nothing changed


@pytest.mark.parametrize("field", ["radius_m", "arc_angle_rad"])
def test_a_non_finite_goal_is_refused_by_name(make_robot, chassis, tuning, field):
    robot = make_robot("mecanum")
    config = arc_config(0.2, 1.0)
    setattr(config, field, float("nan"))
    with pytest.raises(ValueError, match=f"^ArcMotion: {field} must be finite$"):
        motion.ArcMotion(chassis(robot), robot.odometry, tuning, config)


def test_unset_limits_raise_value_error(make_robot, chassis):
    robot = make_robot("mecanum")
    m = motion.ArcMotion(chassis(robot), robot.odometry, motion.UnifiedMotionPidConfig(), arc_config(0.2, 1.0))
    with pytest.raises(ValueError, match="^TrapezoidalProfile: max_velocity must be positive$"):
        m.update(DT)
