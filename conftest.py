# Shared pytest fixtures for the Python tests of every module.
#
# Lets pytest find the built modules when PYTHONPATH is not set, and imports
# `hal` first: it makes the platform library globally visible, which the other
# extension modules need before they can load.
import gc
import locale
import math
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

# CORVIN_PYTHON_DIR, when set, wins; this checkout's build/ only comes after
# PYTHONPATH, so that PYTHONPATH=build-rel/python tests that build and not a
# (possibly stale) build/ beside it.
_build = os.environ.get("CORVIN_PYTHON_DIR")
if _build:
    sys.path.insert(0, _build)
else:
    _build = os.path.join(os.path.dirname(os.path.abspath(__file__)), "build", "python")
    if _build not in sys.path:
        sys.path.append(_build)
# Python helpers shared by the tests (byte formats written from their tables).
_support = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tests", "support")
if _support not in sys.path:
    sys.path.append(_support)

try:
    import hal
except ImportError:  # not built (yet): the fixtures below skip
    hal = None
else:
    # Progress lines (level 2) of the devices would bury pytest's own report;
    # tests that look at log lines capture them whatever the threshold.
    import foundation

    foundation.set_log_threshold(3)
    # The helper programs below must come from the build whose modules run.
    _build = os.path.dirname(os.path.abspath(hal.__file__))

ROOT = os.path.dirname(os.path.abspath(__file__))
# The build's helper programs sit beside its Python folder.
BIN_DIR = os.path.join(os.path.dirname(_build), "bin")
PRACTICE_MAP = os.path.join(ROOT, "maps", "practice_table.ftmap")
# On the course of the practice table, heading along its bottom straight.
PRACTICE_START = (80.0, 30.0, 0.0)


def _require_hal():
    if hal is None:
        pytest.skip("module hal is not built")
    return hal


def reset_board(board):
    """Put the board back to its state at start: no simulation, auto-tick off,
    default clock, stored inputs and IMU values at their defaults, servos and
    motors off, no forced probe failures."""
    hal.Platform.reset_mock_board()  # the one list the C++ fixtures use too


@pytest.fixture
def board():
    """The simulated board, clean before and after the test."""
    _require_hal()
    # Devices that an earlier test left in reference cycles go now: a Motor brakes its
    # port when it goes, and the cycle collector would otherwise pick its moment inside
    # this test.
    gc.collect()
    b = hal.board()
    reset_board(b)
    yield b
    reset_board(b)


@pytest.fixture
def native_tool():
    """native_tool(name) -> path of a helper program of the build; skips when it is
    not built."""

    def find(name):
        path = os.path.join(BIN_DIR, name)
        if not os.access(path, os.X_OK):
            pytest.skip(f"{name} is not built")
        return path

    return find


@pytest.fixture
def practice_map_path():
    return PRACTICE_MAP


@pytest.fixture
def table_map():
    """A fresh WorldMap of the bundled practice table."""
    _require_hal()
    world = hal.WorldMap()
    world.load_ftmap(PRACTICE_MAP)
    return world


class ManualClock:
    """A clock for the board's auto-tick that moves only when told to."""

    def __init__(self, t=0.0):
        self.t = t

    def __call__(self):
        return self.t

    def advance(self, dt):
        self.t += dt


@pytest.fixture
def manual_clock(board):
    """A ManualClock installed as the board's clock source (removed afterwards)."""
    clock = ManualClock()
    board.set_clock_source(clock)
    yield clock
    board.set_clock_source(None)


class SimRobot:
    """A simulated robot on the board: motors, kinematics, IMU and odometry.

    kind "differential" (motors on the map's left and right ports) or "mecanum"
    (four motors on the map's wheel ports). A wheel that the motor map inverts
    gets an inverted Motor, so kinematics commands drive it the right way round.
    """

    def __init__(self, kind="differential", start=PRACTICE_START, world=None, config=None, motor_map=None):
        import kinematics

        if kind not in ("differential", "mecanum"):
            raise ValueError("kind must be 'differential' or 'mecanum'")
        self.kind = kind
        self.board = hal.board()
        self.config = config if config is not None else hal.RobotConfig(drive_type=kind)
        if motor_map is None:
            motor_map = hal.SimMotorMap(drive_kind=1 if kind == "mecanum" else 0)
        self.motor_map = motor_map
        if world is None:
            world = hal.WorldMap()
            world.load_ftmap(PRACTICE_MAP)
        if not isinstance(start, hal.Pose2D):
            start = hal.Pose2D(*start)
        self.board.configure_sim(self.config, motor_map, world, start)
        self.sim = self.board.sim()

        geometry = dict(wheel_radius_m=self.config.wheel_radius_m, track_width_m=self.config.track_width_m)
        if kind == "mecanum":
            self.motors = [hal.Motor(p, inverted=inv) for p, inv in zip(motor_map.wheel_ports, motor_map.wheel_inverted)]
            self.kinematics = kinematics.MecanumKinematics(self.motors, wheelbase_m=self.config.wheelbase_m, **geometry)
        else:
            self.motors = [
                hal.Motor(motor_map.left_port, inverted=motor_map.left_inverted),
                hal.Motor(motor_map.right_port, inverted=motor_map.right_inverted),
            ]
            self.kinematics = kinematics.DifferentialKinematics(*self.motors, **geometry)
        self.imu = hal.IMU()
        self.odometry = hal.Platform.create_odometry(self.kinematics)

    def step(self, dt=0.01):
        """Advance the simulation by dt seconds."""
        self.board.tick_sim(dt)

    def drive_body(self, vx, vy, wz, seconds, dt=0.01):
        """Command a body velocity through the kinematics every dt for `seconds`,
        stepping the simulation in between; returns the last CommandResult."""
        command = hal.ChassisVelocity(vx, vy, wz)
        result = None
        for _ in range(int(round(seconds / dt))):
            result = self.kinematics.apply_command(command, dt)
            self.board.tick_sim(dt)
        return result

    def pose(self):
        """The robot's pose on the table (cm, cm, rad)."""
        return self.board.sim_pose()

    def close(self):
        self.kinematics.hard_stop()
        self.board.detach_sim()


@pytest.fixture
def make_robot(board):
    """Factory: make_robot(kind="differential", start=(x_cm, y_cm, theta), world=None,
    config=None, motor_map=None) -> SimRobot on the practice table by default."""
    pytest.importorskip("kinematics")
    robots = []

    def make(*args, **kwargs):
        robot = SimRobot(*args, **kwargs)
        robots.append(robot)
        return robot

    yield make
    for robot in robots:
        robot.close()


@pytest.fixture
def diff_robot(make_robot):
    return make_robot("differential")


@pytest.fixture
def mecanum_robot(make_robot):
    return make_robot("mecanum")



def _recording_kinematics_class():
    import kinematics

    class RecordingKinematics(kinematics.IKinematics):
        """Passes everything on to another kinematics and records the body commands
        as (vx, vy, wz, dt), and each hard stop as "stop"."""

        def __init__(self, inner):
            super().__init__()
            self.inner = inner
            self.commands = []

        def wheel_count(self):
            return self.inner.wheel_count()

        def apply_command(self, command, dt):
            self.commands.append((command.vx, command.vy, command.wz, dt))
            return self.inner.apply_command(command, dt)

        def estimate_state(self):
            return self.inner.estimate_state()

        def hard_stop(self):
            self.commands.append("stop")
            self.inner.hard_stop()

        def supports_lateral_motion(self):
            return self.inner.supports_lateral_motion()

        def get_wheel_radius(self):
            return self.inner.get_wheel_radius()

        def get_motors(self):
            return self.inner.get_motors()

        def apply_power_command(self, direction, power_percent):
            self.inner.apply_power_command(direction, power_percent)

    return RecordingKinematics


@pytest.fixture
def recording_kinematics():
    """Factory: recording_kinematics(inner) -> a Python IKinematics that forwards every
    call to `inner` and records the commands and hard stops in `.commands`."""
    _require_hal()
    pytest.importorskip("kinematics")
    return _recording_kinematics_class()


# ---------------------------------------------------------------- working directory, screen, logs, locale

@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """The test's own working directory, where the calibration file goes."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def screen(board):
    """The screen renderer with no recorded states and a neutral setting."""
    _require_hal()
    renderer = hal.ScreenRender.instance()
    renderer.set_current_screen_setting("main")
    hal.ScreenRender.clear_states()
    yield renderer
    hal.ScreenRender.clear_states()


@pytest.fixture
def logs():
    """Captures log lines; call it for the (level, text) pairs of one source."""
    _require_hal()
    foundation.start_log_capture()

    def lines(source):
        return [(level, text) for level, src, text in foundation.captured_logs() if src == source]

    yield lines
    foundation.stop_log_capture()


@pytest.fixture(scope="session")
def german_locale_dir():
    """A LOCPATH folder holding de_DE.UTF-8, built with localedef (the machine need
    not have the locale installed)."""
    if shutil.which("localedef") is None:
        pytest.skip("localedef is not installed")
    folder = tempfile.mkdtemp(prefix="optoline-locale-%d-" % os.getpid())
    try:
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(folder, "de_DE.UTF-8")],
                       check=True, capture_output=True)
    except subprocess.CalledProcessError as error:
        shutil.rmtree(folder, ignore_errors=True)
        pytest.fail("localedef could not build de_DE.UTF-8: %s" % error.stderr.decode(errors="replace"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(params=["C", "de_DE.UTF-8"])
def process_locale(request, monkeypatch):
    """Runs the test once in the C locale and once after
    locale.setlocale(LC_ALL, "de_DE.UTF-8"), whose decimal separator is a comma."""
    previous = locale.setlocale(locale.LC_ALL)
    if request.param != "C":
        monkeypatch.setenv("LOCPATH", request.getfixturevalue("german_locale_dir"))
        locale.setlocale(locale.LC_ALL, request.param)
        assert locale.localeconv()["decimal_point"] == ","
        assert "%.1f" % 1.5 == "1.5"  # Python's own formatting never follows the locale
        assert locale.format_string("%.1f", 1.5) == "1,5"
    yield request.param
    locale.setlocale(locale.LC_ALL, previous)


@pytest.fixture
def ring_channel(request):
    """ring_channel(stem="test") -> a channel name of this test's own (stem, test name
    and pid); every ring file made for it is removed afterwards."""
    import ring_file

    made = []

    def make(stem="test"):
        test = "".join(c if c.isalnum() else "_" for c in request.node.name)[:60]
        name = f"test/{stem}_{test}_{os.getpid()}_{len(made)}"
        made.append(ring_file.channel_path(name))
        return name

    yield make
    for path in made:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


# ---------------------------------------------------------------- motion runs on the simulator

MOTION_DT = 0.01  # control cycle of the motion fixtures, s


@pytest.fixture
def tuning():
    """The shared record the motion figures are measured with: linear (0.3, 0.6, 0.6),
    angular (2.0, 4.0, 4.0), defaults elsewhere."""
    motion = pytest.importorskip("motion")
    return motion.UnifiedMotionPidConfig(linear=motion.AxisConstraints(0.3, 0.6, 0.6),
                                         angular=motion.AxisConstraints(2.0, 4.0, 4.0))


@pytest.fixture
def chassis():
    """Factory: chassis(robot) -> a Drive with the default velocity control over the
    robot's kinematics and IMU."""
    drive = pytest.importorskip("drive")

    def make(robot):
        return drive.Drive(robot.kinematics, drive.ChassisVelocityControlConfig(), robot.imu)

    return make


class MotionRun:
    """What a motion did on the simulator, from the pose where it started."""

    def __init__(self, robot, m, limit, coast):
        self.start = robot.pose()
        self.cycles = 0
        self.path_m = 0.0
        last = self.start
        while not m.is_finished() and self.cycles < limit:
            m.update(MOTION_DT)
            robot.step(MOTION_DT)
            self.cycles += 1
            now = robot.pose()
            self.path_m += math.hypot(now.x - last.x, now.y - last.y) / 100.0
            last = now
        self.finished = m.is_finished()
        self.seconds = self.cycles * MOTION_DT
        for _ in range(coast):  # the finished motion holds zero while the wheels spin down
            m.update(MOTION_DT)
            robot.step(MOTION_DT)
        self.end = robot.pose()

    def turned(self):
        """Heading change from start to end, the short way (rad)."""
        return math.remainder(self.end.theta - self.start.theta, 2.0 * math.pi)

    def offset(self):
        """End position in the start pose's frame (m): forward, left."""
        dx = (self.end.x - self.start.x) / 100.0
        dy = (self.end.y - self.start.y) / 100.0
        c, s = math.cos(self.start.theta), math.sin(self.start.theta)
        return dx * c + dy * s, -dx * s + dy * c


@pytest.fixture
def run_motion():
    """run_motion(robot, motion, limit=1500, coast=50) -> MotionRun: one tick_sim(MOTION_DT) per
    update until the motion finishes (or `limit` cycles), then `coast` more."""

    def run(robot, m, limit=1500, coast=50):
        return MotionRun(robot, m, limit, coast)

    return run
