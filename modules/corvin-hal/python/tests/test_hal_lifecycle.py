"""Whole-process behaviour, each case in a fresh interpreter: module import order,
dropping references in any order, and interpreter exit with a Python clock
still installed. Every child must end by itself, cleanly, with the motors off."""

import glob
import os
import subprocess
import sys
import textwrap

import pytest

hal = pytest.importorskip("hal")

BUILD_DIR = os.path.dirname(os.path.abspath(hal.__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))
PRACTICE_MAP = os.path.join(ROOT, "maps", "practice_table.ftmap")
MODULES = ["drive", "motion", "optoline", "cam", "kinematics"]


def _built(name):
    return bool(glob.glob(os.path.join(BUILD_DIR, name + ".cpython-*.so")))


def _run(code, *args):
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=60)
    return proc


def _assert_clean(proc, marker):
    assert proc.returncode == 0, f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    assert marker in proc.stdout, proc.stdout + proc.stderr
    # The fail-safe switched the motors off at exit.
    assert "Mock Motor disableAll executed" in proc.stderr


IMPORT_ORDERS = [
    MODULES,
    list(reversed(MODULES)),
    ["motion", "kinematics", "cam", "drive", "optoline"],
    ["optoline", "drive", "kinematics", "motion", "cam"],
    ["kinematics", "optoline", "motion", "drive", "cam"],
]


@pytest.mark.parametrize("order", IMPORT_ORDERS, ids=lambda o: "-".join(o))
def test_modules_import_in_any_order_after_hal(order):
    present = [name for name in order if _built(name)]
    if not present:
        pytest.skip("none of the modules is built")
    code = """
        import sys
        import hal
        for name in sys.argv[1].split(","):
            __import__(name)
        mods = sys.modules
        # The types meet across modules in the one binding registry.
        if "optoline" in mods:
            assert issubclass(mods["optoline"].IRSensor, hal.AnalogSensor)
        if "motion" in mods:
            mods["motion"].UnifiedMotionPidConfig()
        if "drive" in mods and "kinematics" in mods:
            k = mods["kinematics"].DifferentialKinematics(hal.Motor(0), hal.Motor(1))
            d = mods["drive"].Drive(k, mods["drive"].ChassisVelocityControlConfig(), hal.IMU())
            assert d.get_motors() == k.get_motors()
        print("imported", sys.argv[1])
    """
    _assert_clean(_run(code, ",".join(present)), "imported")


def test_kinematics_without_hal_fails_to_import_and_loads_after_it():
    if not _built("kinematics"):
        pytest.skip("kinematics is not built")
    code = """
        try:
            import kinematics
        except ImportError as e:
            print("refused:", e)
        else:
            raise SystemExit("kinematics loaded without the platform library")
        import hal, kinematics
        kinematics.DifferentialKinematics(hal.Motor(0), hal.Motor(1))
        print("loaded")
    """
    proc = _run(code)
    _assert_clean(proc, "loaded")
    assert "refused:" in proc.stdout


# A robot with everything a program holds; the listed references are then dropped
# in the given order, the robot driven on with what is left, and the script ends.
ROBOT_SCRIPT = """
    import gc, sys
    import hal, kinematics
    try:
        import drive
    except ImportError:
        drive = None
    try:
        import motion
    except ImportError:
        motion = None

    board = hal.board()
    world = hal.WorldMap()
    world.load_ftmap(sys.argv[2])
    board.configure_sim(hal.RobotConfig(), hal.SimMotorMap(), world, hal.Pose2D(80.0, 30.0, 0.0))
    refs = {"left": hal.Motor(0), "right": hal.Motor(1), "imu": hal.IMU(), "sim": board.sim(),
            "sensor": hal.AnalogSensor(0), "world": world}
    refs["sim"].attach_line_sensor(0, 5.0, 0.0, "line")
    refs["kin"] = kinematics.DifferentialKinematics(refs["left"], refs["right"])
    refs["odo"] = hal.Platform.create_odometry(refs["kin"])
    if drive is not None:
        refs["drive"] = drive.Drive(refs["kin"], drive.ChassisVelocityControlConfig(), refs["imu"])
        refs["drive"].set_velocity(hal.ChassisVelocity(0.2, 0.0, 0.0))
        if motion is not None:
            pid = motion.UnifiedMotionPidConfig()
            pid.linear = motion.AxisConstraints(0.3, 0.5, 0.5)
            config = motion.LinearMotionConfig()
            config.distance_m = 0.3
            refs["motion"] = motion.LinearMotion(refs["drive"], refs["odo"], pid, config)
    refs["kin"].apply_command(hal.ChassisVelocity(0.2, 0.0, 0.0), 0.01)

    def drive_on():
        board.tick_sim(0.01)
        for name, call in (("motion", lambda m: m.update(0.01)), ("drive", lambda d: d.update(0.01)),
                           ("kin", lambda k: k.apply_command(hal.ChassisVelocity(0.2, 0.0, 0.0), 0.01)),
                           ("odo", lambda o: o.update(0.01)), ("sensor", lambda s: s.read()),
                           ("sim", lambda s: s.trail() if board.has_sim() else None)):
            if name in refs:
                call(refs[name])

    for name in [n for n in sys.argv[1].split(",") if n]:
        if name == "board_sim":
            board.detach_sim()
        else:
            refs.pop(name, None)
        gc.collect()
        for _ in range(5):
            drive_on()
    if not refs:
        states = [board.get_motor_state(ch).dir for ch in range(4)]
        assert all(s == hal.MotorDir.Off for s in states), states
    print("finished")
"""

DROP_ORDERS = [
    "",  # nothing dropped: everything goes at interpreter exit
    "left,right,kin,imu,odo,drive,motion,sim,sensor,world",
    "motion,drive,odo,kin,imu,right,left,sensor,sim,world",
    "kin,left,motion,imu,board_sim,right,odo,drive,sim,sensor,world",
    "board_sim,sim,world",
    "imu,drive,left,right,sensor",
    "odo,kin,board_sim,motion,drive,left,right,imu,sim,sensor,world",
]


@pytest.mark.parametrize("order", DROP_ORDERS, ids=lambda o: o or "none")
def test_dropping_references_in_any_order_ends_cleanly(order):
    if not _built("kinematics"):
        pytest.skip("kinematics is not built")
    _assert_clean(_run(ROBOT_SCRIPT, order, PRACTICE_MAP), "finished")


def test_exit_with_a_python_clock_installed_releases_it_and_stops_the_motors():
    # A daemon thread still reads the board at exit, and spends most of its time
    # inside the clock (sleeping there lets the main thread run while the board
    # is locked).
    code = """
        import sys, threading, time
        import hal

        class Clock:
            def __init__(self):
                self.t = 0.0
            def __call__(self):
                if threading.current_thread() is not threading.main_thread():
                    time.sleep(0.001)
                self.t += 0.01
                return self.t
            def __del__(self):
                print("clock released", flush=True)

        board = hal.board()
        world = hal.WorldMap()
        world.load_ftmap(sys.argv[1])
        board.configure_sim(hal.RobotConfig(), hal.SimMotorMap(), world, hal.Pose2D(80.0, 30.0, 0.0))
        board.set_clock_source(Clock())
        board.set_auto_tick_enabled(True)
        left, right = hal.Motor(0), hal.Motor(1)
        left.set_speed(50)
        right.set_speed(50)
        odometry = hal.Platform.create_odometry(None)
        for _ in range(20):
            board.get_analog(0)  # each reading steps the simulation by the clock
        assert odometry.get_pose().x > 0.0

        polled = threading.Event()
        def poll():
            while True:
                board.get_analog(0)
                polled.set()
        threading.Thread(target=poll, daemon=True).start()
        assert polled.wait(10)
        print("driving at exit")
    """
    proc = _run(code, PRACTICE_MAP)
    _assert_clean(proc, "driving at exit")
    assert "clock released" in proc.stdout  # while the interpreter could still do it


def test_threads_share_the_board_while_a_python_clock_runs():
    # The clock yields the interpreter to the other threads on every call; they
    # read the board meanwhile. None may wait for another for ever.
    code = """
        import sys, threading, time
        import hal

        class Clock:
            def __init__(self):
                self.t = 0.0
                self.lock = threading.Lock()
            def __call__(self):
                time.sleep(0.0005)
                with self.lock:
                    self.t += 0.01
                    return self.t

        board = hal.board()
        world = hal.WorldMap()
        world.load_ftmap(sys.argv[1])
        board.configure_sim(hal.RobotConfig(), hal.SimMotorMap(), world, hal.Pose2D(80.0, 30.0, 0.0))
        board.set_clock_source(Clock())
        board.set_auto_tick_enabled(True)
        motors = [hal.Motor(0), hal.Motor(1)]
        for motor in motors:
            motor.set_speed(40)
        odometry = hal.Platform.create_odometry(None)

        def read(n):
            for _ in range(n):
                board.get_analog(0)
                board.get_gyro_z()
                odometry.get_pose()
        threads = [threading.Thread(target=read, args=(200,)) for _ in range(4)]
        for t in threads:
            t.start()
        read(200)
        for t in threads:
            t.join()
        board.set_clock_source(None)
        assert odometry.get_pose().x > 0.0
        print("all readers done")
    """
    _assert_clean(_run(code, PRACTICE_MAP), "all readers done")
