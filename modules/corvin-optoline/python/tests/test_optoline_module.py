# The optoline module: IRSensor's Python face, its classifications and calibrate
# texts (also under a decimal-comma locale), and IRSensorCalibration's arguments.
import gc
import math
import weakref

import pytest

hal = pytest.importorskip("hal")
optoline = pytest.importorskip("optoline")

from ir_texts import CALIBRATION_FILE, SENSOR_SOURCE  # noqa: E402


class Scripted(optoline.IRSensor):
    """An IRSensor whose readings come from the test (they repeat when they run out)."""

    def __init__(self, port, readings=(0,)):
        super().__init__(port)
        self.readings = list(readings)
        self.reads = 0

    def read(self):
        value = self.readings[self.reads % len(self.readings)]
        self.reads += 1
        return value


# ---------------------------------------------------------------- the module


def test_module_and_class_layout():
    assert optoline.__doc__ == "Python bindings for corvin-optoline"
    assert issubclass(optoline.IRSensor, hal.AnalogSensor)
    names = [n for n in vars(optoline) if not n.startswith("__")]
    assert names == ["IRSensor", "IRSensorCalibration"]


def test_importing_before_hal_fails_in_a_fresh_interpreter(tmp_path):
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.path.dirname(optoline.__file__))
    result = subprocess.run([sys.executable, "-c", "import optoline"], capture_output=True, text=True,
                            cwd=tmp_path, env=env)
    assert result.returncode != 0
    assert "ImportError" in result.stderr
    assert "undefined symbol" in result.stderr


def test_the_module_names_libknop_and_the_foundation_but_no_platform_library():
    import re
    import shutil
    import subprocess

    if shutil.which("readelf") is None:
        pytest.skip("readelf is not installed")
    dynamic = subprocess.run(["readelf", "-d", optoline.__file__], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    assert "libknop.so" in needed
    assert "libcorvin-foundation.so" in needed
    # The HAL names bind at load time from whichever platform library is loaded globally.
    assert not [name for name in needed if "verdal" in name]


def test_construction_arguments(board):
    with pytest.raises(IndexError, match="^Port number out of range$"):
        optoline.IRSensor(6)
    with pytest.raises(IndexError, match="^Port number out of range$"):
        optoline.IRSensor(-1)
    with pytest.raises(TypeError):
        optoline.IRSensor(1.0)
    with pytest.raises(TypeError):
        optoline.IRSensor(2**31)
    with pytest.raises(TypeError):
        optoline.IRSensor("1")
    sensor = optoline.IRSensor(port=2)
    assert sensor.port == 2
    assert (sensor.blackThreshold, sensor.whiteThreshold) == (0.0, 0.0)


def test_thresholds_are_read_only(board):
    sensor = optoline.IRSensor(0)
    sensor.setCalibration(800, 200)
    assert sensor.blackThreshold == 800.0
    assert sensor.whiteThreshold == 200.0
    for name in ("blackThreshold", "whiteThreshold"):
        with pytest.raises(AttributeError):
            setattr(sensor, name, 1.0)
    sensor.setCalibration(black_threshold=900.5, white_threshold=100.25)
    assert (sensor.blackThreshold, sensor.whiteThreshold) == (900.5, 100.25)
    with pytest.raises(TypeError):
        sensor.setCalibration("800", 200)


def test_calibrate_argument_kinds(board):
    sensor = optoline.IRSensor(0)
    assert sensor.calibrate([]) is False
    assert sensor.calibrate((0, 1000)) is True
    assert sensor.calibrate(range(0, 1001, 1000)) is True
    with pytest.raises(TypeError):
        sensor.calibrate("ab")
    with pytest.raises(TypeError):
        sensor.calibrate(b"ab")
    with pytest.raises(TypeError):
        sensor.calibrate([0, "1000"])
    values = [0.0, 1000.0]
    sensor.calibrate(values)
    assert values == [0.0, 1000.0]


def test_calibration_class_has_no_objects():
    with pytest.raises(TypeError):
        optoline.IRSensorCalibration()


def test_reads_the_board_input_of_its_port(board):
    sensor = optoline.IRSensor(3)
    sensor.setCalibration(700, 300)
    board.set_analog_value(3, 900)
    assert sensor.read() in (899, 900)
    assert sensor.isOnBlack() and not sensor.isOnWhite()
    board.set_analog_value(3, 100)
    assert sensor.isOnWhite() and not sensor.isOnBlack()


# ---------------------------------------------------------------- classification

# (black, white, reading, isOnBlack, isOnWhite, probabilityOfBlack)
CLASSIFICATIONS = [
    pytest.param(0, 0, 0, False, False, 0.0, id="new sensor, reading 0"),
    pytest.param(0, 0, 1, True, False, 1.0, id="new sensor, reading 1"),
    pytest.param(0, 0, 1023, True, False, 1.0, id="new sensor, reading 1023"),
    pytest.param(800, 200, 500, False, False, 0.5, id="middle of the ramp"),
    pytest.param(800, 200, 200, False, False, 0.0, id="at white"),
    pytest.param(800, 200, 199, False, True, 0.0, id="below white"),
    pytest.param(800, 200, 800, False, False, 1.0, id="at black"),
    pytest.param(800, 200, 801, True, False, 1.0, id="above black"),
    pytest.param(400, 400, 400, False, False, 0.0, id="equal thresholds, at them"),
    pytest.param(400, 400, 401, True, False, 1.0, id="equal thresholds, above"),
    pytest.param(200, 800, 500, True, True, 0.0, id="swapped, between"),
    pytest.param(200, 800, 801, True, False, 1.0, id="swapped, above white"),
]


@pytest.mark.parametrize("black, white, reading, on_black, on_white, p_black", CLASSIFICATIONS)
def test_classification_through_an_overridden_read(board, black, white, reading, on_black, on_white, p_black):
    sensor = Scripted(1, [reading])
    sensor.setCalibration(black, white)
    assert sensor.isOnBlack() is on_black
    assert sensor.isOnWhite() is on_white
    assert sensor.probabilityOfBlack() == pytest.approx(p_black)
    assert sensor.probabilityOfWhite() == pytest.approx(1.0 - p_black)
    assert sensor.reads == 4  # one fresh reading per question


def test_an_overridden_is_on_black_is_what_python_callers_get(board):
    class AlwaysBlack(optoline.IRSensor):
        def isOnBlack(self):
            return True

    sensor = AlwaysBlack(0)
    sensor.setCalibration(2000, 1500)
    assert sensor.isOnBlack() is True


def test_a_read_override_must_return_an_int(board):
    class Broken(optoline.IRSensor):
        def read(self):
            return "dark"

    with pytest.raises(RuntimeError):
        Broken(0).isOnBlack()


# ---------------------------------------------------------------- calibrate texts

WIDE_SPREAD = [0] + [1000] * 50 + [1800] * 50 + [3600]

# (values, accepted, level, text, (white, black) after success)
CALIBRATIONS = [
    pytest.param([], False, 3, "Calibration aborted: no values provided.", None, id="no values"),
    pytest.param([512] * 1000, False, 3, "Calibration aborted: insufficient sensor range (0.000000).", None,
                 id="one level"),
    pytest.param([100, 599.5], False, 3, "Calibration aborted: insufficient sensor range (499.500000).", None,
                 id="range below 500"),
    pytest.param([0, 1000], True, 2,
                 "Calibration successful (port 2): whiteThreshold=0.000000, blackThreshold=1000.000000, "
                 "separation=1000.000000, range=1000.000000", (0.0, 1000.0), id="two readings"),
    pytest.param([0, 100, 650], False, 3,
                 "Calibration aborted: centroids too close (white=50.000000, black=650.000000, "
                 "separation=600.000000, range=650.000000).", None, id="centroids too close"),
    pytest.param([0, 500], False, 3,
                 "Calibration aborted: centroids too close (white=0.000000, black=500.000000, "
                 "separation=500.000000, range=500.000000).", None, id="range of exactly 500"),
    pytest.param([100, 800], True, 2,
                 "Calibration successful (port 2): whiteThreshold=100.000000, blackThreshold=800.000000, "
                 "separation=700.000000, range=700.000000", (100.0, 800.0), id="separation of exactly 700"),
    pytest.param(WIDE_SPREAD, False, 3,
                 "Calibration aborted: centroids too close (white=980.392151, black=1835.294067, "
                 "separation=854.901917, range=3600.000000).", None, id="quarter of a wide range"),
    pytest.param([1, 2, 9, 10, 1000, 1001], True, 2,
                 "Calibration successful (port 2): whiteThreshold=5.500000, blackThreshold=1000.500000, "
                 "separation=995.000000, range=1000.000000", (5.5, 1000.5), id="k-means centres"),
    pytest.param([0.1, 1000.2], True, 2,
                 "Calibration successful (port 2): whiteThreshold=0.100000, blackThreshold=1000.200012, "
                 "separation=1000.100037, range=1000.100037", (pytest.approx(0.1), pytest.approx(1000.2)),
                 id="fractions in single precision"),
    pytest.param([math.nan, 0, 1023], False, 3, "Calibration aborted: non-finite sensor value.", None,
                 id="NaN first"),
    pytest.param([0, 1023, math.inf], False, 3, "Calibration aborted: non-finite sensor value.", None,
                 id="infinity"),
    pytest.param([-math.inf, 1023], False, 3, "Calibration aborted: non-finite sensor value.", None,
                 id="minus infinity"),
    pytest.param([1e39, 0], False, 3, "Calibration aborted: non-finite sensor value.", None,
                 id="too large for single precision"),
]


@pytest.mark.parametrize("values, accepted, level, text, thresholds", CALIBRATIONS)
def test_calibrate_texts(board, logs, process_locale, values, accepted, level, text, thresholds):
    sensor = optoline.IRSensor(2)
    sensor.setCalibration(333, 111)
    assert sensor.calibrate(values) is accepted
    assert logs(SENSOR_SOURCE) == [(level, text)]
    if accepted:
        assert (sensor.whiteThreshold, sensor.blackThreshold) == thresholds
    else:
        assert (sensor.whiteThreshold, sensor.blackThreshold) == (111.0, 333.0)


def test_failed_calibration_keeps_earlier_thresholds(board):
    sensor = optoline.IRSensor(4)
    assert sensor.calibrate([0, 1000])
    assert not sensor.calibrate([0, 100, 650])
    assert not sensor.calibrate([math.nan, 0, 1000])
    assert (sensor.whiteThreshold, sensor.blackThreshold) == (0.0, 1000.0)


# ---------------------------------------------------------------- IRSensorCalibration arguments


def test_collect_values_shapes(board, screen):
    assert optoline.IRSensorCalibration.collectValues([], 0.0) == []
    sensor = optoline.IRSensor(0)
    assert optoline.IRSensorCalibration.collectValues([sensor], 0.0) == [[]]
    assert optoline.IRSensorCalibration.collectValues(sensors=(sensor,), durationSeconds=-1) == [[]]
    for duration in (math.nan, math.inf, -math.inf, 1e-4):
        assert optoline.IRSensorCalibration.collectValues([sensor], duration) == [[]]


def test_collect_values_in_sensor_order(board, screen):
    a, b = Scripted(0, [1, 2, 3]), Scripted(1, [700])
    values = optoline.IRSensorCalibration.collectValues([a, b], 0.05)
    assert len(values) == 2 and 1 <= len(values[0]) == len(values[1])
    assert values[0] == [float(1 + i % 3) for i in range(len(values[0]))]
    assert all(isinstance(v, float) for v in values[0])
    assert values[1] == [700.0] * len(values[1])


@pytest.mark.parametrize("sensors", [
    pytest.param("sensors", id="a str"),
    pytest.param(None, id="None"),
    pytest.param([None], id="None alone"),
    pytest.param("both", id="a sensor and None"),
    pytest.param([hal], id="some other object"),
])
def test_sensor_lists_refuse_anything_but_sensors(board, screen, workdir, sensors):
    sensor = Scripted(0, [0, 1023])
    if sensors == "both":
        sensors = [sensor, None]
    for call in (lambda: optoline.IRSensorCalibration.calibrateSensors(sensors, 0.05),
                 lambda: optoline.IRSensorCalibration.calibrateSensors(sensors, 0.05, True),
                 lambda: optoline.IRSensorCalibration.collectValues(sensors, 0.05)):
        with pytest.raises(TypeError, match="list\\[IRSensor\\]"):
            call()
    assert sensor.reads == 0
    assert screen.current_setting == "main"
    assert hal.ScreenRender.recent_states() == []
    assert not (workdir / CALIBRATION_FILE).exists()


def test_a_call_keeps_its_sensors_alive_when_a_read_empties_the_list(board, screen):
    # A read() override may drop the program's last references to the other sensors
    # of the running call: they must live until the call returns.
    sensors = []
    seen = []

    class Emptying(Scripted):
        def read(self):
            if sensors:
                del sensors[:]
                gc.collect()
                seen.append([ref() is not None for ref in refs])
                if not all(seen[-1]):
                    raise RuntimeError("a sensor of the running call was destroyed")
            return super().read()

    sensors.extend([Emptying(0, [10]), Scripted(1, [20]), Scripted(2, [30])])
    refs = [weakref.ref(s) for s in sensors]
    values = optoline.IRSensorCalibration.collectValues(sensors, 0.05)
    assert seen == [[True, True, True]]
    assert [set(v) for v in values] == [{10.0}, {20.0}, {30.0}]
    gc.collect()
    assert [ref() for ref in refs] == [None, None, None]  # nothing held after the call


def test_a_sequence_that_makes_its_sensors_on_the_fly(board, screen):
    class Fresh:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return Scripted(i, [100 * (i + 1)])

    values = optoline.IRSensorCalibration.collectValues(Fresh(), 0.03)
    assert len(values) == 2 and len(values[0]) >= 1
    assert [set(v) for v in values] == [{100.0}, {200.0}]


def test_a_plain_analog_sensor_is_not_an_ir_sensor(board, screen):
    with pytest.raises(TypeError):
        optoline.IRSensorCalibration.collectValues([hal.AnalogSensor(5)], 0.0)


@pytest.mark.parametrize("use_pre, ok", [
    (None, False), (0, False), (1, True), (True, True), (2.5, True),
])
def test_use_pre_takes_truth_values(board, screen, workdir, use_pre, ok):
    sensor = Scripted(0, [512])
    result = optoline.IRSensorCalibration.calibrateSensors([sensor], 0.0, use_pre)
    # With usePre nothing is sampled and the call succeeds; without, nothing was read in 0 s.
    assert result is ok
    assert sensor.reads == 0


def test_use_pre_refuses_a_str_and_set_name_takes_bytes(board, screen, workdir):
    sensor = Scripted(3)
    with pytest.raises(TypeError):
        optoline.IRSensorCalibration.calibrateSensors([sensor], 0.0, "yes")
    assert optoline.IRSensorCalibration.calibrateSensors([sensor], usePre=True, set_name=b"lab")
    assert optoline.IRSensorCalibration.calibrateSensors([sensor], usePre=True, set_name=bytearray(b"bench"))
    text = (workdir / CALIBRATION_FILE).read_text()
    assert "lab_port3" in text and "bench_port3" in text
