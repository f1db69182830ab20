"""DiagonalMotion end to end on the simulated robot: motion -> drive -> kinematics -> HAL -> simulator."""

import math

import pytest

foundation = pytest.importorskip("foundation")
motion = pytest.importorskip("motion")
pytest.importorskip("drive")
hal = pytest.importorskip("hal")
pytest.importorskip("kinematics")

DT = 0.01
SOURCE = "/project/modules/corvin-motion/src/diagonal_motion"


def diagonal(robot, chassis, tuning, angle, distance, heading_offset=0.0):
    """A diagonal move that holds the absolute heading the robot has now, plus an offset."""
    config = motion.DiagonalMotionConfig()
    config.angle_rad = angle
    config.distance_m = distance
    config.target_heading_rad = robot.odometry.get_absolute_heading() + heading_offset
    return motion.DiagonalMotion(chassis(robot), robot.odometry, tuning, config)


def miss_m(run, angle, distance):
    """How far the end lies from the ideal point in the start pose's frame."""
    forward, left = run.offset()
    return math.hypot(forward - distance * math.cos(angle), left - distance * math.sin(angle))


@pytest.mark.parametrize("angle, distance, start, seconds", [
    (math.pi / 4, 0.5, (30.0, 20.0, 0.0), (2.0, 2.5)),
    (math.pi / 2, 0.3, (60.0, 20.0, 0.0), None),
    (-3 * math.pi / 4, -0.4, (30.0, 20.0, 0.0), None),
    (math.pi / 4, 0.5, (210.0, 20.0, math.pi / 2), (2.0, 2.5)),  # the same path turned by pi/2
])
def test_drives_straight_along_the_direction(make_robot, chassis, tuning, run_motion, angle, distance, start, seconds):
    robot = make_robot("mecanum", start=start)
    m = diagonal(robot, chassis, tuning, angle, distance)
    run = run_motion(robot, m)
    assert run.finished
    if seconds:
        assert seconds[0] <= run.seconds <= seconds[1]
    assert miss_m(run, angle, distance) < 0.01
    assert abs(run.turned()) < 0.005
    records = m.get_telemetry()
    assert len(records) == run.cycles - 1
    assert max(abs(r.cross_track_m) for r in records) < 0.005
    assert all(r.pid_cross_raw == 0.0 and r.actual_error_m == r.distance_error_m for r in records)
    assert records[-1].setpoint_position_m == distance


def test_turning_to_a_new_heading_on_the_way_keeps_the_direction(make_robot, chassis, tuning, run_motion):
    # The held heading lies a quarter turn from the start heading: the body turns
    # while it travels, the path must not turn with it.
    robot = make_robot("mecanum", start=(30.0, 20.0, 0.0))
    m = diagonal(robot, chassis, tuning, 0.0, 0.5, heading_offset=math.pi / 2)
    run = run_motion(robot, m)
    assert run.finished
    assert miss_m(run, 0.0, 0.5) < 0.04
    assert run.turned() > 1.2
    assert m.get_telemetry()[0].yaw_error_rad == pytest.approx(math.pi / 2)


def test_a_drive_without_sideways_motion_is_warned_about_at_start(make_robot, chassis, tuning, logs):
    robot = make_robot("differential")
    m = diagonal(robot, chassis, tuning, math.pi / 4, 0.5)
    for _ in range(3):
        m.update(DT)
        robot.step(DT)
    assert logs(SOURCE) == [(3, "DiagonalMotion: angle_rad=0.785 needs sideways motion, which this drive cannot do; "
                                "the robot will not reach the goal")]
    assert len(m.get_telemetry()) == 3  # it runs all the same


def test_an_unusable_step_is_logged_and_skipped(make_robot, chassis, tuning, logs):
    robot = make_robot("mecanum")
    m = diagonal(robot, chassis, tuning, 0.3, 0.2)
    m.update(DT)
    m.update(float("nan"))
    m.update(0.0)
    assert logs(SOURCE) == [
        (3, "DiagonalMotion::update called with invalid dt=nans (must be > 0)"),
        (3, "DiagonalMotion::update called with invalid dt=0.000000s (must be > 0)"),
    ]
    assert len(m.get_telemetry()) == 1


def test_without_a_target_it_holds_the_distance(make_robot, chassis, tuning):
    robot = make_robot("mecanum", start=(30.0, 20.0, 0.0))
    config = motion.DiagonalMotionConfig()
    config.angle_rad, config.distance_m, config.has_distance_target = math.pi / 4, 0.2, False
    m = motion.DiagonalMotion(chassis(robot), robot.odometry, tuning, config)
    for _ in range(400):
        m.update(DT)
        robot.step(DT)
    assert not m.is_finished()
    assert m.get_telemetry()[-1].position_m == pytest.approx(0.2, abs=0.01)


@pytest.mark.parametrize("field", ["angle_rad", "distance_m", "target_heading_rad"])
def test_a_non_finite_goal_is_refused_by_name(make_robot, chassis, tuning, field):
    robot = make_robot("mecanum")
    config = motion.DiagonalMotionConfig()
    setattr(config, field, float("inf"))
    with pytest.raises(ValueError, match=f"^DiagonalMotion: {field} must be finite$"):
        motion.DiagonalMotion(chassis(robot), robot.odometry, tuning, config)


def test_speed_mode_refuses_a_distance_target(make_robot, chassis, tuning):
    robot = make_robot("mecanum")
    m = diagonal(robot, chassis, tuning, 0.3, 0.2)
    foundation.set_speed_mode(True)
    try:
        with pytest.raises(foundation.BemfUnavailableError):
            m.update(DT)
    finally:
        foundation.set_speed_mode(False)
    assert m.get_telemetry() == []
    m.update(DT)
    assert len(m.get_telemetry()) == 1
