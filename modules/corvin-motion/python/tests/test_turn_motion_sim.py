"""TurnMotion end to end on the simulated robot: motion -> drive -> kinematics -> HAL -> simulator."""

import math

import pytest

foundation = pytest.importorskip("foundation")
motion = pytest.importorskip("motion")
pytest.importorskip("drive")
hal = pytest.importorskip("hal")
pytest.importorskip("kinematics")

DT = 0.01
TOLERANCE = 0.035  # the record's angle_tolerance_rad


def turn_config(angle, ks=0.2, **fields):
    config = motion.TurnConfig()
    config.target_angle_rad = angle
    config.kS = ks
    for name, value in fields.items():
        setattr(config, name, value)
    return config


def fine_encoders(robot, ticks_per_rev):
    """The same encoder resolution on the simulated wheels and in every motor's calibration."""
    ticks_to_rad = 2.0 * math.pi / ticks_per_rev
    for m in robot.motors:
        calibration = m.get_calibration()
        calibration.ticks_to_rad = ticks_to_rad
        m.set_calibration(calibration)
    return ticks_to_rad


@pytest.mark.parametrize("kind", ["differential", "mecanum"])
@pytest.mark.parametrize("angle, seconds", [
    (math.pi / 2, (1.6, 2.0)),
    (2 * math.pi + 0.5, (3.9, 4.8)),  # the accumulated angle passes pi without wrapping
    (-math.pi / 2, (1.6, 2.0)),
])
def test_turns_in_place_to_the_angle(make_robot, chassis, tuning, run_motion, kind, angle, seconds):
    robot = make_robot(kind)
    m = motion.TurnMotion(chassis(robot), robot.odometry, tuning, turn_config(angle))
    run = run_motion(robot, m)
    assert run.finished, f"not finished after {run.seconds} s"
    assert seconds[0] <= run.seconds <= seconds[1]
    assert abs(math.remainder(run.end.theta - run.start.theta - angle, 2 * math.pi)) <= TOLERANCE
    assert math.hypot(run.end.x - run.start.x, run.end.y - run.start.y) < 1.0  # in place (cm)
    assert m.has_reached_angle()


def test_without_ks_the_coarse_encoders_leave_the_turn_hanging_past_its_goal(make_robot, chassis, tuning, run_motion):
    # At 1440 ticks per turn the smallest yaw command of the differential robot is about
    # 0.35 rad/s: what the PID asks for near the goal rounds to nothing.
    robot = make_robot("differential")
    m = motion.TurnMotion(chassis(robot), robot.odometry, tuning, turn_config(math.pi / 2, ks=0.0))
    run = run_motion(robot, m, limit=1500, coast=0)
    assert not run.finished
    assert 0.04 < run.turned() - math.pi / 2 < 0.1


def test_without_ks_finer_encoders_finish_the_turn(make_robot, chassis, tuning, run_motion):
    ticks_to_rad = 2.0 * math.pi / 5760
    robot = make_robot("differential", motor_map=hal.SimMotorMap(drive_kind=0, ticks_to_rad=ticks_to_rad))
    fine_encoders(robot, 5760)
    m = motion.TurnMotion(chassis(robot), robot.odometry, tuning, turn_config(math.pi / 2, ks=0.0))
    run = run_motion(robot, m)
    assert run.finished
    assert abs(run.turned() - math.pi / 2) <= TOLERANCE


def test_warm_start_reached_angle_and_filtered_velocity(make_robot, chassis, tuning, run_motion):
    robot = make_robot("mecanum")
    m = motion.TurnMotion(chassis(robot), robot.odometry, tuning, turn_config(1.0))
    assert not m.has_reached_angle()  # not started
    m.set_suppress_hard_stop(True)
    m.start_warm(1.0, 0.5)  # the offset changes nothing
    assert m.get_filtered_velocity() == 0.5
    assert not m.has_reached_angle()
    run = run_motion(robot, m)
    assert run.finished and m.has_reached_angle()
    assert run.turned() == pytest.approx(1.0, abs=TOLERANCE)

    m.start_warm(0.0, 0.0)  # runs a finished turn again, from the heading of the call
    assert not m.is_finished()
    run = run_motion(robot, m)
    assert run.finished
    assert run.turned() == pytest.approx(1.0, abs=TOLERANCE)


def test_speed_mode_refuses_an_angle_target_but_not_a_free_turn(make_robot, chassis, tuning):
    robot = make_robot("mecanum")
    d = chassis(robot)
    targeted = motion.TurnMotion(d, robot.odometry, tuning, turn_config(1.0))
    free = motion.TurnMotion(d, robot.odometry, tuning, turn_config(1.0, has_angle_target=False))
    foundation.set_speed_mode(True)
    try:
        with pytest.raises(foundation.BemfUnavailableError):
            targeted.update(DT)
        with pytest.raises(foundation.BemfUnavailableError):
            targeted.has_reached_angle()
        free.start_warm(0.0, 0.0)
        for _ in range(300):
            free.update(DT)
            robot.step(DT)
        assert not free.is_finished()  # holds the angle until the caller stops it
    finally:
        foundation.set_speed_mode(False)
    assert free.has_reached_angle()


@pytest.mark.parametrize("field", ["target_angle_rad", "kS"])
@pytest.mark.parametrize("bad", [float("nan"), float("inf"), float("-inf")])
def test_a_non_finite_goal_is_refused_by_name(make_robot, chassis, tuning, field, bad):
    robot = make_robot("mecanum")
    with pytest.raises(ValueError, match=f"^TurnMotion: {field} must be finite$"):
        motion.TurnMotion(chassis(robot), robot.odometry, tuning, turn_config(1.0, **{field: bad}))
    assert all(robot.board.get_motor_state(p).value == 0 for p in robot.motor_map.wheel_ports)


def test_a_non_finite_warm_start_speed_is_refused_and_changes_nothing(make_robot, chassis, tuning, run_motion):
    robot = make_robot("mecanum")
    m = motion.TurnMotion(chassis(robot), robot.odometry, tuning, turn_config(0.8))
    with pytest.raises(ValueError, match="^TurnMotion: initial_angular_velocity must be finite$"):
        m.start_warm(0.0, float("nan"))
    assert not m.has_reached_angle()  # still not started
    run = run_motion(robot, m)
    assert run.finished
    assert run.turned() == pytest.approx(0.8, abs=TOLERANCE)


def test_unset_angular_limits_raise_value_error(make_robot, chassis):
    robot = make_robot("mecanum")
    m = motion.TurnMotion(chassis(robot), robot.odometry, motion.UnifiedMotionPidConfig(), turn_config(1.0))
    with pytest.raises(ValueError, match="^TrapezoidalProfile: max_velocity must be positive$"):
        m.update(DT)
