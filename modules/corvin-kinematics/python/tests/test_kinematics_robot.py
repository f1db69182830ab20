"""The kinematics driving a simulated robot on the practice table: the robot moves
as the body velocity says, stops at walls, and its sensors, encoders, gyro and
odometry read through `hal` what the simulator says."""

import math
import statistics

import pytest

hal = pytest.importorskip("hal")
kinematics = pytest.importorskip("kinematics")

V = hal.ChassisVelocity
# A wheel command is quantised to one encoder tick per 5 ms (0.87 rad/s), so a
# wheel runs up to 6 % off the speed asked for.
QUANTISED = 0.07


def _wrap(a):
    return (a + math.pi) % (2 * math.pi) - math.pi


def _motion(robot, vx, vy, wz, seconds=1.0):
    """Settle the wheels on the command, then return the pose change over `seconds`
    as (forward cm, left cm, turn rad) in the robot's frame at the start."""
    robot.drive_body(vx, vy, wz, 0.5)
    before = robot.pose()
    robot.drive_body(vx, vy, wz, seconds)
    after = robot.pose()
    dx, dy = after.x - before.x, after.y - before.y
    c, s = math.cos(before.theta), math.sin(before.theta)
    return dx * c + dy * s, -dx * s + dy * c, _wrap(after.theta - before.theta)


@pytest.mark.parametrize(
    "kind, command, expected",
    [
        ("differential", (0.2, 0.0, 0.0), (20.0, 0.0, 0.0)),
        ("differential", (-0.1, 0.0, 0.0), (-10.0, 0.0, 0.0)),
        ("differential", (0.0, 0.0, 1.0), (0.0, 0.0, 1.0)),
        ("differential", (0.0, 0.2, 0.0), (0.0, 0.0, 0.0)),  # cannot move sideways
        ("mecanum", (0.2, 0.0, 0.0), (20.0, 0.0, 0.0)),
        ("mecanum", (0.0, 0.2, 0.0), (0.0, 20.0, 0.0)),
        ("mecanum", (0.0, -0.15, 0.0), (0.0, -15.0, 0.0)),
        ("mecanum", (0.0, 0.0, -1.0), (0.0, 0.0, -1.0)),
    ],
)
def test_robot_moves_as_the_body_velocity_says(make_robot, kind, command, expected):
    robot = make_robot(kind, start=(50.0, 75.0, 0.0))  # open floor inside the course, left part
    forward, left, turn = _motion(robot, *command, seconds=1.0)
    for got, want, unit in ((forward, expected[0], 20.0), (left, expected[1], 20.0), (turn, expected[2], 1.0)):
        assert got == pytest.approx(want, abs=QUANTISED * max(abs(want), unit * 0.1))


def test_an_arc_curves_left_and_the_kinematics_estimate_agrees(diff_robot):
    result = diff_robot.drive_body(0.2, 0.0, 0.8, 1.0)
    assert not result.saturated
    estimate = diff_robot.kinematics.estimate_state()
    assert estimate.vx == pytest.approx(0.2, rel=QUANTISED)
    assert estimate.wz == pytest.approx(0.8, rel=0.15)
    assert diff_robot.sim.yaw_rate == pytest.approx(estimate.wz, abs=0.05)
    assert diff_robot.pose().theta > 0.5


def test_robot_stops_at_a_wall_and_its_distance_sensor_sees_it_coming(make_robot):
    robot = make_robot("differential", start=(60.0, 60.0, 0.0))  # facing the island, 31 cm away
    robot.sim.attach_distance_sensor(1, 9.0, 0.0, 0.0, 100.0, "front")
    sensor = hal.AnalogSensor(1)
    readings = []
    for _ in range(300):
        robot.drive_body(0.3, 0.0, 0.0, 0.01)
        readings.append(sensor.read())
        assert readings[-1] == robot.sim.read_analog(1)
    stopped = robot.pose()
    # The island's face is at x = 100 and the robot is 18 cm long.
    assert stopped.x == pytest.approx(91.0, abs=0.5)
    assert stopped.y == pytest.approx(60.0, abs=0.01) and abs(stopped.theta) < 1e-3
    robot.drive_body(0.3, 0.0, 0.0, 1.0)
    assert robot.pose().x == pytest.approx(stopped.x, abs=1e-3)  # pushing on, going nowhere
    # The wheels spin on against the wall.
    assert robot.motors[0].get_bemf() == robot.sim.motor_bemf(0) == 11

    assert 250 < readings[0] < 290  # 31 cm
    assert max(readings) == 727  # the plateau between 3 and 10 cm
    assert readings[-1] < 100  # touching


def test_line_sensors_follow_the_course_under_the_robot(mecanum_robot):
    robot = mecanum_robot  # on the course's bottom straight
    robot.sim.attach_line_sensor(0, 5.0, 0.0, "centre")
    robot.sim.attach_line_sensor(2, 5.0, 4.0, "left")
    centre, left = hal.AnalogSensor(0), hal.AnalogSensor(2)
    assert (centre.read(), left.read()) == (0, 1023)  # tape is 2 cm wide
    robot.drive_body(0.0, 0.2, 0.0, 0.3)  # slide left, off the tape
    assert (centre.read(), left.read()) == (1023, 1023)
    robot.drive_body(0.0, -0.2, 0.0, 0.6)  # and back across it to the right
    assert robot.pose().y < 30.0
    for port, sensor in ((0, centre), (2, left)):
        assert sensor.read() == robot.sim.read_analog(port)


def test_encoders_gyro_and_odometry_report_what_the_simulator_says(diff_robot):
    robot = diff_robot
    odometry = robot.odometry
    start = robot.pose()
    odometry.update(0.01)  # the first update only records where the robot is
    for _ in range(150):
        robot.drive_body(0.2, 0.0, 0.0, 0.01)
        odometry.update(0.01)
    moved_cm = robot.pose().x - start.x
    assert odometry.get_pose().x == pytest.approx(moved_cm / 100.0, abs=1e-5)
    assert odometry.get_path_length() == pytest.approx(moved_cm / 100.0, abs=1e-4)

    for _ in range(100):
        robot.drive_body(0.0, 0.0, 1.0, 0.01)
        odometry.update(0.01)
    left, right = robot.motors
    assert left.get_position() == robot.sim.motor_position_ticks(0)
    assert right.get_position() == robot.sim.motor_position_ticks(1)
    assert (left.get_bemf(), right.get_bemf()) == (-3, 3)  # 2.5 rad/s -> 3 ticks per 5 ms
    # The board adds fresh noise (deviation 0.01 rad/s) to every gyro reading, and the
    # quantised wheels already turn the robot about 5 % faster than asked: one reading would
    # pass the 7 % bound below only while its noise stays under 2.3 deviations. The
    # mean of 25 readings of this one state has a fifth of the deviation.
    gyro_z = statistics.fmean(robot.imu.get_angular_velocity()[2] for _ in range(25))
    assert gyro_z == pytest.approx(robot.sim.yaw_rate, abs=0.05)
    assert gyro_z == pytest.approx(1.0, rel=QUANTISED)
    assert odometry.get_heading() == pytest.approx(_wrap(robot.pose().theta - start.theta), abs=1e-5)
    assert odometry.get_absolute_heading() == pytest.approx(robot.pose().theta, abs=1e-5)


def test_saturation_scales_all_wheels_alike(make_robot):
    robot = make_robot("mecanum")
    result = robot.kinematics.apply_command(V(2.0, 1.0, 0.0), 0.01)
    assert result.saturated
    # Unlimited wheels (100, 33.3, 33.3, 100) rad/s scaled to a maximum of 30.
    assert result.entries == pytest.approx([30.0, 10.0, 10.0, 30.0])
    assert robot.kinematics.get_max_wheel_velocity() == 30.0
    assert not robot.kinematics.apply_command(V(0.1, 0.0, 0.0), 0.01).saturated


def test_power_commands_and_hard_stop(diff_robot, board):
    k = diff_robot.kinematics
    k.apply_power_command(V(1.0, 0.0, 0.0), 50)
    assert [(board.get_motor_state(ch).dir, board.get_motor_state(ch).value) for ch in (0, 1)] == [
        (hal.MotorDir.Forward, 200)] * 2
    x0 = diff_robot.pose().x
    diff_robot.step(0.5)
    assert diff_robot.pose().x > x0 + 5.0
    k.hard_stop()
    assert all(board.get_motor_state(ch).dir == hal.MotorDir.Off for ch in (0, 1))
    with pytest.raises(IndexError, match="speed -100 - 100"):
        k.apply_power_command(V(1.0, 0.0, 0.0), 150)
    with pytest.raises(TypeError):
        k.apply_power_command(V(1.0, 0.0, 0.0), 50.0)


@pytest.mark.parametrize(
    "build, error, text",
    [
        (lambda m: kinematics.DifferentialKinematics(None, m[1]), ValueError, "motor must not be None"),
        (lambda m: kinematics.DifferentialKinematics(m[0], "right"), TypeError, ""),
        (lambda m: kinematics.DifferentialKinematics(m[0], m[1], wheel_radius_m=0.0), ValueError,
         "DifferentialKinematics: wheel_radius_m must be finite and > 0"),
        (lambda m: kinematics.DifferentialKinematics(m[0], m[1], track_width_m=-0.1), ValueError,
         "track_width_m must be finite and > 0"),
        (lambda m: kinematics.MecanumKinematics(m[:3]), ValueError, "exactly 4"),
        (lambda m: kinematics.MecanumKinematics(m[:3] + [None]), ValueError, "motor must not be None"),
        (lambda m: kinematics.MecanumKinematics(m, wheelbase_m=math.nan), ValueError, "wheelbase_m must be finite and > 0"),
        (lambda m: kinematics.MecanumKinematics(m, max_wheel_velocity=0.0), ValueError,
         "max_wheel_velocity must be finite and > 0"),
        (lambda m: kinematics.DifferentialKinematics(m[0], m[1], max_wheel_velocity=math.inf), ValueError,
         "max_wheel_velocity must be finite and > 0"),
    ],
)
def test_bad_construction_raises_clear_errors(board, build, error, text):
    motors = [hal.Motor(p) for p in range(4)]
    with pytest.raises(error, match=text):
        build(motors)


def test_bad_commands_raise_and_send_nothing(diff_robot, board):
    k = diff_robot.kinematics
    k.apply_command(V(0.3, 0.0, 0.0), 0.01)
    with pytest.raises(ValueError, match="finite"):
        k.apply_command(V(math.inf, 0.0, 0.0), 0.01)
    with pytest.raises(TypeError):
        k.apply_command(None, 0.01)
    with pytest.raises(TypeError):
        k.apply_command((0.3, 0.0, 0.0), 0.01)
    assert board.get_motor_state(0).value == 11  # the last good command


@pytest.mark.parametrize("kind, wheels, count", [
    ("differential", [], 2), ("differential", [1.0], 2), ("differential", [1.0, 2.0, 3.0], 2),
    ("mecanum", [1.0, 2.0], 4),
])
def test_body_velocity_needs_one_speed_per_wheel(make_robot, kind, wheels, count):
    k = make_robot(kind).kinematics
    with pytest.raises(ValueError, match=f"body_velocity needs {count} wheel speeds, got {len(wheels)}"):
        k.body_velocity(wheels)
    assert k.body_velocity([10.0] * count).vx == pytest.approx(0.3)


def test_get_motors_returns_the_motor_objects_and_they_outlive_the_script_references(board):
    left, right = hal.Motor(0), hal.Motor(1)
    k = kinematics.DifferentialKinematics(left, right)
    assert k.get_motors()[0] is left and k.get_motors()[1] is right
    del left, right
    k.apply_command(V(0.3, 0.0, 0.0), 0.01)  # the kinematics keeps its motors alive
    assert board.get_motor_state(1).value == 11
    motors = k.get_motors()
    assert [m.get_port() for m in motors] == [0, 1]
    # Motors handed back without their first Python objects are whole motors:
    # they outlive the kinematics and build another one.
    del k
    again = kinematics.DifferentialKinematics(*motors)
    again.apply_command(V(0.6, 0.0, 0.0), 0.01)
    assert board.get_motor_state(0).value == 23
