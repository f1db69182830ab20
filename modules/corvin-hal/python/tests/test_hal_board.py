"""The board, its clock source, the simulation handle, the table map, odometry and
probe through the `hal` module."""

import math

import pytest

hal = pytest.importorskip("hal")


def _attach(board, world=None, start=(80.0, 30.0, 0.0)):
    if world is None:
        world = hal.WorldMap()
        world.load_from_dict(200.0, 200.0, [])
    board.configure_sim(hal.RobotConfig(), hal.SimMotorMap(), world, hal.Pose2D(*start))
    return board.sim()


# --- clock source and auto-tick -------------------------------------------------

def test_auto_tick_steps_by_the_python_clock_at_most_the_maximum_step(board, manual_clock):
    sim = _attach(board)
    hal.Motor(0).set_speed(100)
    hal.Motor(1).set_speed(100)
    board.set_auto_tick_enabled(True)

    board.get_analog(0)
    assert len(sim.trail()) == 1  # the clock stood still: no step
    manual_clock.advance(0.02)
    board.get_gyro_z()
    assert len(sim.trail()) == 2
    x_after_small_step = board.sim_pose().x
    manual_clock.advance(1.0)  # only the maximum step (0.05 s) is taken
    board.get_analog(0)
    assert len(sim.trail()) == 3
    assert board.sim_pose().x - x_after_small_step < 0.05 * 30 * 0.03 * 100 + 1e-3

    board.set_clock_source(None)  # back to the default clock; still works
    board.set_auto_tick_enabled(True)
    assert board.is_auto_tick_enabled()


@pytest.mark.parametrize(
    "clock, error",
    [
        (lambda: "noon", TypeError),
        (lambda: 1 / 0, ZeroDivisionError),
        (lambda: hal.board().get_analog(0), RuntimeError),  # the board from inside its own clock
    ],
)
def test_a_failing_clock_raises_from_the_reading_that_called_it(board, clock, error):
    _attach(board)
    board.set_auto_tick_enabled(True)
    calls = []

    def source():
        calls.append(1)
        return 0.0 if len(calls) == 1 else clock()  # the first reading is taken on install

    board.set_clock_source(source)
    with pytest.raises(error):
        board.get_analog(0)
    board.set_clock_source(None)
    assert board.get_analog(0) in (511, 512)  # the board is usable afterwards


@pytest.mark.parametrize(
    "reach",
    [
        lambda sim, digital, servo: sim.pose,  # properties too, not only methods
        lambda sim, digital, servo: sim.yaw_rate,
        lambda sim, digital, servo: digital.read(),
        lambda sim, digital, servo: servo.set_position(90.0),
        lambda sim, digital, servo: hal.board().tick_sim(0.01),  # bound past pybind11's dispatcher
    ],
    ids=["SimWorld.pose", "SimWorld.yaw_rate", "DigitalSensor.read", "Servo.set_position", "board.tick_sim"],
)
def test_whatever_reaches_the_board_is_refused_inside_its_clock(board, reach):
    sim = _attach(board)
    digital, servo = hal.DigitalSensor(3), hal.Servo(1)
    board.set_auto_tick_enabled(True)
    calls = []

    def source():
        calls.append(1)
        if len(calls) > 1:  # the first reading is taken on install
            reach(sim, digital, servo)
        return 0.0

    board.set_clock_source(source)
    with pytest.raises(RuntimeError, match="cannot be used from inside its clock source"):
        board.get_analog(0)
    board.set_clock_source(None)


def test_the_shared_reset_puts_the_board_back_as_it_started(board):
    from conftest import reset_board

    _attach(board)
    board.set_auto_tick_enabled(True)
    board.set_auto_tick_max_step(0.2)
    board.set_analog_value(1, 7)
    board.set_digital_value(9, True)
    board.set_imu_values(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0)
    board.set_servo(2, hal.ServoMode.Enabled, 900)
    board.set_motor(3, hal.MotorDir.Forward, 400)
    hal.Platform.set_mock_probe_failure(hal.Component.Sensors, True)
    with pytest.raises(ZeroDivisionError):
        board.set_clock_source(lambda: 1 / 0)  # stays installed and raises at every reading

    reset_board(board)
    assert not board.has_sim() and not board.is_auto_tick_enabled()
    assert board.get_auto_tick_max_step() == pytest.approx(0.05)
    assert board.get_analog(1) in (511, 512) and board.get_digital_raw() == 0
    assert board.get_gyro_x() == pytest.approx(0.0, abs=0.06)
    assert board.get_accel_z() == pytest.approx(9.81, abs=0.06)
    assert board.get_mag_z() == pytest.approx(1.0, abs=0.06)
    servo = board.get_servo_state(2)
    assert (servo.mode, servo.position) == (hal.ServoMode.Disabled, 1500)
    assert board.get_motor_state(3).dir == hal.MotorDir.Off
    assert hal.Platform.probe().ok
    board.set_auto_tick_enabled(True)  # the default clock again


def test_clock_source_must_be_callable_or_none(board):
    with pytest.raises(TypeError, match="callable"):
        board.set_clock_source(5)


# --- simulation handle ------------------------------------------------------------

def test_sim_handle_reports_the_attached_simulation_and_refuses_after_detach(board):
    assert board.sim() is None and not board.has_sim()
    sim = _attach(board)
    sim.attach_line_sensor(0, 5.0, 0.0, "front")
    sim.attach_distance_sensor(3, 9.0, 0.0, 0.0, 100.0, "range")
    kinds = {port: (kind, mount.name, mount.port) for port, (kind, mount) in sim.sensors().items()}
    assert kinds == {0: ("line", "front", 0), 3: ("distance", "range", 3)}
    assert sim.sensor_world_position(0).x == pytest.approx(85.0)
    with pytest.raises(KeyError):
        sim.sensor_world_position(5)
    with pytest.raises(IndexError):
        sim.wheel_omega(4)
    assert sim.read_analog(1) is None
    sim.detach_sensor(0)
    assert sim.read_analog(0) is None
    assert sim.active_wheel_count() == 2
    assert sim.config().width_cm == 18.0 and sim.motor_map().drive_kind == 0
    with pytest.raises(ValueError):
        sim.set_pose(hal.Pose2D(math.nan, 0.0, 0.0))

    board.detach_sim()
    assert board.sim() is None
    with pytest.raises(RuntimeError, match="no simulation attached"):
        sim.trail()


@pytest.mark.parametrize("field, value, text", [
    ("width_cm", math.inf, "width_cm must be finite and > 0"),
    ("length_cm", 0.0, "length_cm must be finite and > 0"),
    ("wheel_radius_m", -0.03, "wheel_radius_m must be finite and > 0"),
    ("track_width_m", math.nan, "track_width_m must be finite and > 0"),
    ("rotation_center_x_cm", math.inf, "rotation_center_x_cm must be finite"),
])
def test_configure_sim_refuses_a_robot_of_unsound_size_and_keeps_the_old_one(board, field, value, text):
    sim = _attach(board, start=(50.0, 40.0, 0.0))
    config = hal.RobotConfig(**{field: value})
    with pytest.raises(ValueError, match=text):
        board.configure_sim(config, hal.SimMotorMap(), hal.WorldMap(), hal.Pose2D(0.0, 0.0, 0.0))
    assert board.sim().config().width_cm == 18.0
    assert board.sim_pose().x == 50.0
    hal.Motor(0).set_speed(-100)
    hal.Motor(1).set_speed(100)
    board.tick_sim(0.1)  # a turning tick: the pose stays finite
    assert all(math.isfinite(v) for v in (board.sim_pose().x, board.sim_pose().y, board.sim_pose().theta))
    assert sim.trail()[-1].theta == board.sim_pose().theta


def test_motor_commands_turn_the_simulated_wheels_and_encoders(board):
    sim = _attach(board)
    left, right = hal.Motor(0), hal.Motor(1)
    left.set_velocity(10)
    right.set_velocity(-10)
    for _ in range(100):
        board.tick_sim(0.01)
    assert sim.target_omega(0) == pytest.approx(10 * hal.SimMotorMap().ticks_to_rad * 200, rel=1e-6)
    assert (left.get_bemf(), right.get_bemf()) == (10, -10)
    assert left.get_position() == sim.motor_position_ticks(0) > 0
    assert right.get_position() == sim.motor_position_ticks(1) < 0
    assert sim.yaw_rate < 0  # left forward, right back: clockwise
    assert board.sim_yaw_rate() == sim.yaw_rate


# --- table map -----------------------------------------------------------------------

def test_practice_map_loads_with_its_course_and_walls(table_map):
    assert (table_map.width_cm, table_map.height_cm) == (240.0, 120.0)
    assert len(table_map.lines()) == 8
    assert len(table_map.walls()) == 5 + 4  # stored walls, then the border
    assert table_map.is_on_line(80.0, 30.0)  # the start of the course
    assert not table_map.is_on_line(80.0, 60.0)
    assert table_map.is_on_wall(120.0, 60.0)  # the island
    assert table_map.distance_to_nearest_wall(60.0, 60.0) == pytest.approx(40.0, abs=1e-4)  # island's end
    assert table_map.sensor_field_position(0.0, 0.0, math.pi / 2, hal.SensorOffset(10.0, 2.0)) == pytest.approx(
        (-2.0, 10.0), abs=1e-5)


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "ftmap root must be an object"),
        ("format: other\nversion: 1\n", "ftmap format must be 'flowchart-table-map'"),
        ("format: flowchart-table-map\nversion: 2\n", "ftmap version must be 1"),
        ("format: flowchart-table-map\nversion: 1\n", "ftmap.table missing"),
        ('{"format": "flowchart-table-map", "version": 1, "table": {"widthCm": 1, "heightCm": 1}, "lines": {}}',
         "ftmap.lines must be an array"),
        ("[1, 2", "ftmap parse error: "),
        # well-formed, but a value of the wrong kind
        ("format: flowchart-table-map\nversion: 1\ntable: {widthCm: wide, heightCm: 1}\n", "ftmap parse error: "),
        ("format: flowchart-table-map\nversion: 1\ntable: {widthCm: 10, heightCm: 10}\n"
         "lines: [{kind: line, startX: a, startY: 0, endX: 1, endY: 1, widthCm: 1}]\n", "ftmap parse error: "),
    ],
)
def test_bad_map_texts_raise_ftmap_parse_error(text, message):
    world = hal.WorldMap()
    with pytest.raises(hal.FtmapParseError) as info:
        world.parse_ftmap(text)
    assert str(info.value).startswith(message)
    assert isinstance(info.value, RuntimeError)


def test_map_loaders_from_file_and_dict(tmp_path):
    world = hal.WorldMap()
    missing = tmp_path / "nowhere.ftmap"
    with pytest.raises(hal.FtmapParseError, match="cannot open ftmap file: "):
        world.load_ftmap(missing)  # a path object works as well as a str

    world.load_from_dict(100.0, 50.0, [{"kind": "wall", "startX": 0, "startY": 0, "endX": 100, "endY": 0,
                                        "widthCm": 5}])
    (wall,) = world.segments
    assert (wall.kind, wall.x1, wall.y1, wall.x2, wall.y2, wall.width_cm) == (hal.SegmentKind.Wall, 0, 50, 100, 50, 5)
    with pytest.raises(hal.FtmapParseError, match="ftmap.lines.kind must be 'line' or 'wall'"):
        world.load_from_dict(100.0, 50.0, [{"kind": "Line", "startX": 0, "startY": 0, "endX": 1, "endY": 0,
                                            "widthCm": 1}])
    with pytest.raises(KeyError, match="endY"):
        world.load_from_dict(100.0, 50.0, [{"kind": "line", "startX": 0, "startY": 0, "endX": 1, "widthCm": 1}])
    with pytest.raises(TypeError, match="startX"):
        world.load_from_dict(100.0, 50.0, [{"kind": "line", "startX": "0", "startY": 0, "endX": 1, "endY": 0,
                                            "widthCm": 1}])
    with pytest.raises(TypeError):
        world.load_from_dict(100.0, 50.0, [("line", 0, 0, 1, 0, 1)])


# --- odometry and probe --------------------------------------------------------------

def test_odometry_follows_the_board_and_reads_zero_without_a_simulation(board):
    odometry = hal.Platform.create_odometry(None)
    with pytest.raises(TypeError, match="IKinematics"):
        hal.Platform.create_odometry(hal.Motor(0))
    odometry.update(0.01)
    pose = odometry.get_pose()
    assert (pose.x, pose.y, pose.z, pose.heading) == (0.0, 0.0, 0.0, 0.0)
    assert odometry.get_heading_error(4.0) == pytest.approx(4.0 - 2 * math.pi)

    sim = _attach(board, start=(100.0, 50.0, math.pi / 2))
    odometry.update(0.01)
    sim.set_pose(hal.Pose2D(100.0, 70.0, math.pi / 2))
    odometry.update(0.01)
    assert odometry.get_pose().x == pytest.approx(0.2, abs=1e-5)
    assert odometry.get_absolute_heading() == pytest.approx(math.pi / 2, abs=1e-6)
    distance = odometry.get_distance_from_origin()
    assert (distance.forward, distance.straight_line) == pytest.approx((0.2, 0.2), abs=1e-5)
    assert odometry.get_path_length() == pytest.approx(0.2, abs=1e-5)
    odometry.reset()
    assert odometry.get_pose().x == 0.0


def test_probe_reports_forced_failures_only_when_required():
    try:
        result = hal.Platform.probe()
        assert result.ok
        assert [c.message for c in result.components] == ["mock: ok"] * 3
        hal.Platform.set_mock_probe_failure(hal.Component.Motors, True)
        entry = hal.Platform.probe().components[1]
        assert (entry.component, entry.ok, entry.message) == (hal.Component.Motors, False, "mock: forced failure")
        assert not hal.Platform.probe().ok
        assert hal.Platform.probe(hal.ProbeOptions(required=[True, False, True])).ok
    finally:
        hal.Platform.clear_mock_probe_failures()
    assert hal.Platform.probe().ok
    assert hal.heartbeat_publish() == 1


# --- tick_sim, bound past pybind11's dispatcher ------------------------------------

def test_tick_sim_takes_its_step_by_position_or_keyword_and_refuses_anything_else(board):
    sim = _attach(board)
    motors = [hal.Motor(0), hal.Motor(1)]
    for motor in motors:
        motor.set_speed(100)
    board.tick_sim(0.05)
    moved = sim.pose.x
    assert moved != 80.0
    board.tick_sim(dt=1)  # an int is a float, as pybind11 takes it
    assert sim.pose.x != moved
    for bad_call in (lambda: board.tick_sim(), lambda: board.tick_sim("0.1"), lambda: board.tick_sim(None),
                     lambda: board.tick_sim(0.1, 0.2), lambda: board.tick_sim(step=0.1)):
        with pytest.raises(TypeError):
            bad_call()
    assert hal.MockPlatform.tick_sim.__doc__.startswith("tick_sim(self, dt: float)")


def test_tick_sim_on_a_board_object_that_was_never_initialised_raises(board):
    with pytest.raises(TypeError, match="never initialised"):
        hal.MockPlatform.__new__(hal.MockPlatform).tick_sim(0.01)
    with pytest.raises(TypeError):
        hal.MockPlatform.tick_sim(hal.WorldMap(), 0.01)
