"""SplineMotion end to end on the simulated robot: motion -> drive -> kinematics -> HAL -> simulator.

Needs the hal, kinematics and drive modules; the tests skip when they are not built.
"""

import gc
import math
import weakref

import pytest

foundation = pytest.importorskip("foundation")
motion = pytest.importorskip("motion")
drive = pytest.importorskip("drive")
hal = pytest.importorskip("hal")
pytest.importorskip("kinematics")

DT = 0.01
SOURCE = "/project/modules/corvin-motion/src/spline_motion"


def spline_config(waypoints, headings=None, final_heading=None):
    config = motion.SplineMotionConfig()
    config.waypoints_m = waypoints
    if headings is not None:
        config.headings_rad = headings
    config.final_heading_rad = final_heading
    return config


@pytest.fixture
def spline(chassis, tuning):
    """Factory: spline(robot, config, pid=tuning) -> a SplineMotion on a fresh drive."""

    def make(robot, config, pid=None):
        return motion.SplineMotion(chassis(robot), robot.odometry, pid if pid is not None else tuning, config)

    return make


def cycles_at_the_end_of_the_profile(records, tolerance):
    """Trailing records whose setpoint has arrived: 29 of them mean the motion gave up
    (its 30th such cycle) rather than settled."""
    count = 0
    for r in reversed(records):
        if r.setpoint_position_m < r.arc_target_m - tolerance or abs(r.setpoint_velocity_mps) >= 0.01:
            break
        count += 1
    return count


@pytest.fixture
def open_floor():
    """A map without walls or border: room for paths longer than the practice table."""
    return hal.WorldMap()


def test_four_wheels_follow_a_curved_path_and_settle_at_its_end(make_robot, spline, run_motion, tuning, logs):
    robot = make_robot("mecanum")
    m = spline(robot, spline_config([(0.5, 0.0), (1.0, 0.5)]))
    run = run_motion(robot, m)
    assert run.finished
    assert logs(SOURCE) == []  # no cross-track warning

    records = m.get_telemetry()
    assert len(records) == run.cycles - 1  # the settle cycle leaves none
    assert cycles_at_the_end_of_the_profile(records, tuning.distance_tolerance_m) < 29  # settled, not given up
    assert 4.0 < run.seconds < 5.2  # measured: 4.71 s
    x, y = run.offset()
    assert math.hypot(x - 1.0, y - 0.5) < 0.03
    assert max(abs(r.cross_track_m) for r in records) < 0.030
    length = records[0].arc_target_m
    assert all(r.arc_target_m == length for r in records)
    assert max(r.setpoint_velocity_mps for r in records) == pytest.approx(0.3)
    # Without keyframes the heading follows the path: it ends turned toward +y.
    assert records[-1].target_heading_rad == pytest.approx(math.atan2(0.5, 0.5), abs=0.2)


def test_a_path_that_lists_its_start_point_is_followed_all_the_way(make_robot, spline, run_motion, logs):
    # The repeated start makes a leg of length zero; the progress must leave it.
    robot = make_robot("mecanum")
    m = spline(robot, spline_config([(0.0, 0.0), (0.5, 0.0), (1.0, 0.5)]))
    run = run_motion(robot, m)
    assert run.finished
    assert logs(SOURCE) == []
    x, y = run.offset()
    assert math.hypot(x - 1.0, y - 0.5) < 0.03
    records = m.get_telemetry()
    assert records[-1].arc_length_m == pytest.approx(records[-1].arc_target_m, abs=0.05)


def test_heading_keyframes_turn_the_robot_along_the_way(make_robot, spline, run_motion):
    robot = make_robot("mecanum")
    theta0 = robot.odometry.get_heading()
    m = spline(robot, spline_config([(0.5, 0.0), (1.0, 0.5)], headings=[0.0, math.pi / 2]))
    run = run_motion(robot, m)
    assert run.finished
    targets = [r.target_heading_rad for r in m.get_telemetry()]
    assert targets[0] == pytest.approx(theta0, abs=1e-9)
    assert all(b >= a for a, b in zip(targets, targets[1:]))
    assert targets[-1] == pytest.approx(theta0 + math.pi / 2, abs=1e-3)
    assert run.turned() == pytest.approx(math.pi / 2, abs=0.2)  # measured: 0.16 short
    x, y = run.offset()
    assert math.hypot(x - 1.0, y - 0.5) < 0.03


def test_waypoints_are_taken_in_the_frame_of_the_start_pose(make_robot, spline, run_motion, open_floor):
    # The odometry's origin heading differs from the table's zero heading.
    robot = make_robot("mecanum", start=(60.0, 10.0, math.pi / 2), world=open_floor)
    m = spline(robot, spline_config([(1.0, 0.0)]))
    run = run_motion(robot, m)
    assert run.finished
    records = m.get_telemetry()
    assert records[0].heading_error_rad == 0.0
    assert all(abs(r.cmd_vy_mps) < 1e-6 for r in records)
    x, y = run.offset()
    assert x == pytest.approx(1.0, abs=0.02)
    assert abs(y) < 0.005
    assert run.end.y - run.start.y == pytest.approx(100.0, abs=2.0)  # cm, along the start heading


def test_a_keyframe_sits_at_the_end_of_its_waypoints_leg(make_robot, spline, run_motion, open_floor):
    # The first leg is 3 m long: its keyframe must sit at s = 3.0, where the
    # target heading passes 1.0 and bends to the slope of the second leg.
    robot = make_robot("mecanum", start=(20.0, 20.0, 0.3), world=open_floor)
    theta0 = robot.odometry.get_heading()
    m = spline(robot, spline_config([(3.0, 0.0), (4.0, 0.0)], headings=[1.0, 2.0]))
    assert run_motion(robot, m, limit=4000, coast=0).finished
    for r in m.get_telemetry():
        s = min(max(r.setpoint_position_m, 0.0), r.arc_target_m)
        expected = s / 3.0 if s <= 3.0 else 1.0 + (s - 3.0) / (r.arc_target_m - 3.0)
        assert r.target_heading_rad - theta0 == pytest.approx(expected, abs=1e-6), f"s={s}"


def test_config_fields_convert_as_whole_lists():
    config = motion.SplineMotionConfig()
    assert (config.waypoints_m, config.headings_rad, config.speed_scale, config.final_heading_rad) == ([], [], 1.0, None)
    config.waypoints_m.append((1.0, 0.0))  # a new list: the config is unchanged
    assert config.waypoints_m == []
    config.waypoints_m = [(1, 2), [3.5, -4]]
    assert config.waypoints_m == [(1.0, 2.0), (3.5, -4.0)]
    config.headings_rad = (0.5, 1)
    assert config.headings_rad == [0.5, 1.0]
    for bad in ["ab", [(1.0, 2.0, 3.0)], [1.0], [("a", "b")], [(1.0, None)], None, {(1.0, 2.0)}]:
        with pytest.raises(TypeError):
            config.waypoints_m = bad
    assert config.waypoints_m == [(1.0, 2.0), (3.5, -4.0)]
    with pytest.raises(TypeError):
        config.headings_rad = "12"
    assert config.headings_rad == [0.5, 1.0]
    config.final_heading_rad = 3.0
    assert config.final_heading_rad == 3.0
    config.final_heading_rad = None
    assert config.final_heading_rad is None

    telemetry = set(dir(motion.SplineMotionTelemetry))
    assert {"time_s", "arc_length_m", "cross_track_m", "target_heading_rad", "saturated"} <= telemetry
    assert "cross_track_exceeded" not in telemetry
    assert issubclass(motion.SplineMotion, motion.Motion)


def test_a_path_without_waypoints_is_refused_at_every_update(make_robot, spline):
    robot = make_robot("mecanum")
    m = spline(robot, spline_config([]))
    with pytest.raises(ValueError, match="^CatmullRomSpline requires at least 2 waypoints$"):
        m.start()
    for _ in range(2):
        with pytest.raises(ValueError, match="^CatmullRomSpline requires at least 2 waypoints$"):
            m.update(DT)
    assert not m.is_finished()
    assert m.get_telemetry() == []
    assert all(robot.board.get_motor_state(p).value == 0 for p in robot.motor_map.wheel_ports)


@pytest.mark.parametrize("field, config, text", [
    ("headings", spline_config([(1.0, 0.0)], headings=[0.1, 0.2]),
     "SplineMotion: headings_rad must have one entry per waypoint"),
    ("waypoint", spline_config([(1.0, float("nan"))]), "SplineMotion: waypoints_m must be finite"),
    ("heading", spline_config([(1.0, 0.0)], headings=[float("inf")]), "SplineMotion: headings_rad must be finite"),
    ("final", spline_config([(1.0, 0.0)], final_heading=float("nan")), "SplineMotion: final_heading_rad must be finite"),
])
def test_a_bad_config_is_refused_before_the_robot_moves(make_robot, spline, field, config, text):
    robot = make_robot("mecanum")
    with pytest.raises(ValueError, match=f"^{text}$"):
        spline(robot, config)
    assert all(robot.board.get_motor_state(p).value == 0 for p in robot.motor_map.wheel_ports)


def test_a_path_of_overflowing_length_is_refused_at_start(make_robot, spline):
    robot = make_robot("mecanum")
    m = spline(robot, spline_config([(1e308, 0.0), (-1e308, 0.0)]))
    for _ in range(2):
        with pytest.raises(ValueError, match="^SplineMotion: path length must be finite$"):
            m.update(DT)


def test_unset_constraints_raise_value_error_with_the_profile_text(make_robot, spline):
    robot = make_robot("mecanum")
    m = spline(robot, spline_config([(1.0, 0.0)]), pid=motion.UnifiedMotionPidConfig())
    with pytest.raises(ValueError, match="^TrapezoidalProfile: max_velocity must be positive$"):
        m.update(DT)


def test_constructor_rejects_none_and_keeps_its_objects_alive(make_robot, run_motion):
    robot = make_robot("mecanum")
    chassis = drive.Drive(robot.kinematics, drive.ChassisVelocityControlConfig(), robot.imu)
    pid = motion.UnifiedMotionPidConfig(linear=motion.AxisConstraints(0.3, 0.6, 0.6))
    args = [chassis, robot.odometry, pid, spline_config([(0.2, 0.0)])]
    for i in range(4):
        bad = list(args)
        bad[i] = None
        with pytest.raises(TypeError):
            motion.SplineMotion(*bad)

    config = args[3]
    m = motion.SplineMotion(*args)
    config.waypoints_m = [(5.0, 0.0)]  # copied: does not reach the motion
    refs = [weakref.ref(o) for o in (chassis, robot.odometry, pid)]
    robot.odometry = None  # the fixture's own reference
    del chassis, pid, args, bad
    gc.collect()
    assert all(r() is not None for r in refs)
    assert run_motion(robot, m, coast=0).finished
    assert m.get_telemetry()[0].arc_target_m == pytest.approx(0.2)
    del m
    gc.collect()
    assert all(r() is None for r in refs)
