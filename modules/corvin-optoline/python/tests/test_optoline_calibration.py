# IRSensorCalibration from a robot program: screen states, the calibration file,
# a simulated robot crossing the tape, and stored board inputs.
import math
import time

import pytest

hal = pytest.importorskip("hal")
optoline = pytest.importorskip("optoline")
yaml = pytest.importorskip("yaml")

from ir_texts import (  # noqa: E402
    CALIBRATION_FILE,
    CALIBRATION_SOURCE,
    READ_DATA,
    RETRYING,
    SENSOR_SOURCE,
    confirm_state,
)

Calibration = optoline.IRSensorCalibration


class Alternating(optoline.IRSensor):
    """A sensor whose read() alternates between two levels, as a sensor swept over
    a light and a dark surface would."""

    def __init__(self, port, low, high):
        super().__init__(port)
        self.levels = (low, high)
        self.reads = 0

    def read(self):
        value = self.levels[self.reads % 2]
        self.reads += 1
        return value


def ir_section(folder):
    with open(folder / CALIBRATION_FILE) as f:
        return yaml.safe_load(f)["root"]["ir-calibration"]


# ---------------------------------------------------------------- without a robot


def test_two_sensors_store_and_confirm_in_list_order(board, screen, workdir, logs):
    sensors = [Alternating(0, 100, 900), Alternating(1, 80, 950)]
    assert Calibration.calibrateSensors(sensors, 0.1) is True
    assert screen.current_setting == "calibrate_sensors"
    assert hal.ScreenRender.recent_states() == [READ_DATA, confirm_state(("900", "100"), ("950", "80"))]
    assert ir_section(workdir) == {
        "default_port0": {"white_tresh": 100, "black_tresh": 900},
        "default_port1": {"white_tresh": 80, "black_tresh": 950},
    }
    assert logs(CALIBRATION_SOURCE) == [(2, "Collecting Sensor Values"), (2, "All sensors calibrated successfully.")]


def test_second_of_three_failing_stores_nothing(board, screen, workdir, logs):
    first, second, third = Alternating(0, 100, 900), Alternating(1, 400, 600), Alternating(2, 0, 1000)
    third.setCalibration(7, 3)
    assert Calibration.calibrateSensors([first, second, third], 0.1) is False
    assert (first.whiteThreshold, first.blackThreshold) == (100.0, 900.0)
    assert (third.whiteThreshold, third.blackThreshold) == (3.0, 7.0)
    assert hal.ScreenRender.recent_states() == [READ_DATA, RETRYING]
    assert logs(SENSOR_SOURCE)[-1] == (3, "Calibration aborted: insufficient sensor range (200.000000).")
    assert logs(CALIBRATION_SOURCE)[-1] == (3, "Retrying...")
    assert not (workdir / CALIBRATION_FILE).exists()


def test_no_sensors(board, screen, workdir, logs):
    start = time.monotonic()
    assert Calibration.calibrateSensors([], 0.2) is False
    assert time.monotonic() - start >= 0.2
    assert logs(CALIBRATION_SOURCE) == [(2, "Collecting Sensor Values"), (3, "No sensor values collected.")]
    assert hal.ScreenRender.recent_states() == [READ_DATA]
    hal.ScreenRender.clear_states()
    assert Calibration.calibrateSensors([], usePre=True) is True
    assert hal.ScreenRender.recent_states() == [confirm_state()]


def test_zero_duration_fails_at_the_first_sensor(board, screen, workdir, logs):
    assert Calibration.calibrateSensors([Alternating(0, 0, 1023)], 0.0) is False
    assert logs(SENSOR_SOURCE) == [(3, "Calibration aborted: no values provided.")]
    assert hal.ScreenRender.recent_states() == [READ_DATA, RETRYING]


def test_use_pre_without_a_file_stores_zeros(board, screen, workdir):
    sensor = optoline.IRSensor(2)
    sensor.setCalibration(5, 4)
    assert Calibration.calibrateSensors([sensor], usePre=True) is True
    assert (sensor.whiteThreshold, sensor.blackThreshold) == (0.0, 0.0)
    assert ir_section(workdir) == {"default_port2": {"white_tresh": 0, "black_tresh": 0}}
    assert hal.ScreenRender.recent_states() == [confirm_state(("0", "0"))]


def test_use_pre_with_another_set_name(board, screen, workdir):
    (workdir / CALIBRATION_FILE).write_text(
        "root:\n  ir-calibration:\n    lab_port0: {white_tresh: 120, black_tresh: 880}\n")
    stored, missing = optoline.IRSensor(0), optoline.IRSensor(2)
    assert Calibration.calibrateSensors([stored, missing], 5.0, True, "lab") is True
    assert (stored.whiteThreshold, stored.blackThreshold) == (120.0, 880.0)
    assert (missing.whiteThreshold, missing.blackThreshold) == (0.0, 0.0)
    assert ir_section(workdir) == {
        "lab_port0": {"white_tresh": 120, "black_tresh": 880},
        "lab_port2": {"white_tresh": 0, "black_tresh": 0},
    }


@pytest.mark.parametrize("white, black, white_text, black_text", [
    ("0", "1000", "0", "1000"),
    ("2.25", "1234567", "2.25", "1.23457e+06"),
    ("-0.5", "1023", "-0.5", "1023"),
    ("0.0001", "100.125", "0.0001", "100.125"),
    ("0.00001", "512", "1e-05", "512"),
])
def test_confirm_numbers(board, screen, workdir, process_locale, white, black, white_text, black_text):
    (workdir / CALIBRATION_FILE).write_text(
        "root:\n  ir-calibration:\n    default_port3: {white_tresh: %s, black_tresh: %s}\n" % (white, black))
    assert Calibration.calibrateSensors([optoline.IRSensor(3)], usePre=True) is True
    assert hal.ScreenRender.recent_states() == [confirm_state((black_text, white_text))]


@pytest.mark.parametrize("white, black", [(".nan", "880"), ("120", ".inf"), ("-.inf", ".nan")])
def test_a_stored_value_that_is_not_finite_counts_as_not_stored(board, screen, workdir, white, black):
    (workdir / CALIBRATION_FILE).write_text(
        "root:\n  ir-calibration:\n    default_port0: {white_tresh: %s, black_tresh: %s}\n" % (white, black))
    sensor = optoline.IRSensor(0)
    assert Calibration.calibrateSensors([sensor], usePre=True) is True
    assert (sensor.whiteThreshold, sensor.blackThreshold) == (0.0, 0.0)
    assert hal.ScreenRender.recent_states() == [confirm_state(("0", "0"))]
    assert ir_section(workdir) == {"default_port0": {"white_tresh": 0, "black_tresh": 0}}


def test_a_file_that_does_not_parse_raises_and_stays(board, screen, workdir):
    broken = "root: [unclosed\n"
    (workdir / CALIBRATION_FILE).write_text(broken)
    with pytest.raises(RuntimeError):
        Calibration.calibrateSensors([optoline.IRSensor(0)], usePre=True)
    assert (workdir / CALIBRATION_FILE).read_text() == broken
    assert hal.ScreenRender.recent_states() == []


def test_a_file_that_cannot_be_written_raises_without_confirm(board, screen, workdir):
    # A folder where the file should be: it can be neither read as YAML nor replaced.
    (workdir / CALIBRATION_FILE).mkdir()
    with pytest.raises(RuntimeError):
        Calibration.calibrateSensors([Alternating(0, 100, 900)], 0.05)
    assert hal.ScreenRender.recent_states() == [READ_DATA]
    assert (workdir / CALIBRATION_FILE).is_dir()


# ---------------------------------------------------------------- stored board inputs


def test_stored_inputs_alternating_100_and_900(board, screen, workdir):
    sensor = Alternating(0, 100, 900)
    assert Calibration.calibrateSensors([sensor], 0.2) is True
    assert (sensor.whiteThreshold, sensor.blackThreshold) == (100.0, 900.0)
    assert ir_section(workdir) == {"default_port0": {"white_tresh": 100, "black_tresh": 900}}

    # The thresholds now judge the board's stored input on that port.
    plain = optoline.IRSensor(1)
    plain.setCalibration(sensor.blackThreshold, sensor.whiteThreshold)
    board.set_analog_value(1, 950)
    assert plain.isOnBlack() and not plain.isOnWhite()
    board.set_analog_value(1, 50)
    assert plain.isOnWhite() and not plain.isOnBlack()
    board.set_analog_value(1, 500)
    assert plain.probabilityOfBlack() == pytest.approx(0.5, abs=0.002)
    assert plain.probabilityOfWhite() == pytest.approx(0.5, abs=0.002)


# ---------------------------------------------------------------- the simulated robot crossing the tape

LINE_PORTS = (0, 1, 2, 3)
LINE_OFFSETS_CM = (3.0, 1.0, -1.0, -3.0)


def attach_line_sensors(robot):
    for port, y in zip(LINE_PORTS, LINE_OFFSETS_CM):
        robot.sim.attach_line_sensor(port, 6.0, y, "line %d" % port)
    return [optoline.IRSensor(port) for port in LINE_PORTS]


def success_text(port):
    return ("Calibration successful (port %d): whiteThreshold=0.000000, blackThreshold=1023.000000, "
            "separation=1023.000000, range=1023.000000" % port)


def test_crossing_the_tape(make_robot, screen, workdir, logs):
    # Above the bottom straight of the course, heading down across it at 0.1 m/s.
    robot = make_robot("differential", start=(100.0, 50.0, -math.pi / 2))
    sensors = attach_line_sensors(robot)
    robot.kinematics.apply_command(hal.ChassisVelocity(0.1, 0.0, 0.0), 0.01)
    robot.board.set_auto_tick_enabled(True)

    start = time.monotonic()
    ok = Calibration.calibrateSensors(sensors, 3.0)
    elapsed = time.monotonic() - start
    robot.board.set_auto_tick_enabled(False)
    assert ok is True
    assert 3.0 <= elapsed < 5.0
    # The robot has crossed the tape (y 29..31 cm) and driven on below it.
    assert robot.pose().y < 25.0

    for sensor in sensors:
        assert (sensor.whiteThreshold, sensor.blackThreshold) == (0.0, 1023.0)
    assert logs(SENSOR_SOURCE) == [(2, success_text(port)) for port in LINE_PORTS]
    assert logs(CALIBRATION_SOURCE) == [(2, "Collecting Sensor Values"), (2, "All sensors calibrated successfully.")]
    assert screen.current_setting == "calibrate_sensors"
    assert hal.ScreenRender.recent_states() == [READ_DATA, confirm_state(*[("1023", "0")] * 4)]
    assert ir_section(workdir) == {
        "default_port%d" % port: {"white_tresh": 0, "black_tresh": 1023} for port in LINE_PORTS
    }

    # The simulator reads 0 on tape: with white 0 and black 1023 neither test fires,
    # and the probability of black is 0 on tape and 1 beside it.
    robot.sim.set_pose(hal.Pose2D(100.0, 36.0, -math.pi / 2))  # sensors over the tape
    for sensor in sensors:
        assert sensor.read() == 0
        assert not sensor.isOnBlack() and not sensor.isOnWhite()
        assert sensor.probabilityOfBlack() == 0.0
    robot.sim.set_pose(hal.Pose2D(100.0, 50.0, -math.pi / 2))  # sensors beside it
    for sensor in sensors:
        assert sensor.read() == 1023
        assert not sensor.isOnBlack() and not sensor.isOnWhite()
        assert sensor.probabilityOfBlack() == 1.0


def test_crossing_the_tape_sample_counts(make_robot, screen, workdir):
    robot = make_robot("differential", start=(100.0, 50.0, -math.pi / 2))
    sensors = attach_line_sensors(robot)
    robot.kinematics.apply_command(hal.ChassisVelocity(0.1, 0.0, 0.0), 0.01)
    robot.board.set_auto_tick_enabled(True)
    values = Calibration.collectValues(sensors, 3.0)
    robot.board.set_auto_tick_enabled(False)
    counts = {len(v) for v in values}
    assert len(counts) == 1
    (count,) = counts
    # Four sensors at 10 ms a read: about 75 passes in 3 s, fewer on a busy machine.
    assert 30 <= count <= 76
    for readings in values:
        assert set(readings) == {0.0, 1023.0}
        # 2 cm of tape at 10 cm/s is 0.2 s: about five passes of 40 ms.
        assert 1 <= readings.count(0.0) <= 8


def test_standing_off_the_tape(make_robot, screen, workdir, logs):
    earlier = "root:\n  ir-calibration:\n    default_port0: {white_tresh: 1, black_tresh: 2}\n"
    (workdir / CALIBRATION_FILE).write_text(earlier)
    robot = make_robot("differential", start=(100.0, 50.0, -math.pi / 2))
    sensors = attach_line_sensors(robot)
    robot.board.set_auto_tick_enabled(True)
    assert Calibration.calibrateSensors(sensors, 0.3) is False
    robot.board.set_auto_tick_enabled(False)
    assert logs(SENSOR_SOURCE) == [(3, "Calibration aborted: insufficient sensor range (0.000000).")]
    assert logs(CALIBRATION_SOURCE)[-1] == (3, "Retrying...")
    assert hal.ScreenRender.recent_states() == [READ_DATA, RETRYING]
    assert (workdir / CALIBRATION_FILE).read_text() == earlier
