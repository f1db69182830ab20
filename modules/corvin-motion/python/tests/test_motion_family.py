"""What every motion does alike, end to end on the simulated four-wheel robot.

Each motion takes part through a Kind below: how to build it toward a goal, how
to measure its progress between two poses of the robot, and whether it keeps
telemetry (and caps it) or can finish without a hard stop.
"""

import gc
import math
import weakref

import pytest

foundation = pytest.importorskip("foundation")
motion = pytest.importorskip("motion")
drive = pytest.importorskip("drive")
hal = pytest.importorskip("hal")
kinematics = pytest.importorskip("kinematics")

DT = 0.01
LIMIT = 1500  # cycles; every goal below takes well under half of it


def wrap(angle):
    return math.remainder(angle, 2.0 * math.pi)


def along(start, end, direction):
    """Distance (m) from start to end of two table poses (cm, rad) along start.theta + direction."""
    heading = start.theta + direction
    return ((end.x - start.x) * math.cos(heading) + (end.y - start.y) * math.sin(heading)) / 100.0


class Kind:
    telemetry_cap = None  # records held before an append trims them; None: never trimmed
    has_telemetry = True
    can_suppress_hard_stop = False
    tolerance = 0.02  # of progress, in the goal's unit
    start = (60.0, 30.0, 0.0)  # table pose (cm, rad) with room for the motion and a displacement

    def build(self, chassis, robot, pid):
        raise NotImplementedError

    def build_endless(self, chassis, robot, pid):
        """A motion that a robot standing still does not finish within 3001 cycles."""
        return self.build(chassis, robot, pid)

    def progress(self, start, end):
        """The motion's own measure between two table poses."""
        raise NotImplementedError


class Linear(Kind):
    config_class = "LinearMotionConfig"
    goal = 0.3
    telemetry_cap = 3000
    can_suppress_hard_stop = True

    def build(self, chassis, robot, pid):
        config = motion.LinearMotionConfig()
        config.distance_m = self.goal
        config.has_distance_target = True
        return motion.LinearMotion(chassis, robot.odometry, pid, config)

    def progress(self, start, end):
        return along(start, end, 0.0)


class Diagonal(Kind):
    config_class = "DiagonalMotionConfig"
    goal = 0.3
    angle = math.pi / 4

    def build(self, chassis, robot, pid):
        config = motion.DiagonalMotionConfig()
        config.angle_rad = self.angle
        config.distance_m = self.goal
        config.target_heading_rad = robot.odometry.get_absolute_heading()
        return motion.DiagonalMotion(chassis, robot.odometry, pid, config)

    def progress(self, start, end):
        return along(start, end, self.angle)


class Turn(Kind):
    config_class = "TurnConfig"
    goal = math.pi / 2
    has_telemetry = False
    can_suppress_hard_stop = True
    tolerance = 0.035

    def build(self, chassis, robot, pid):
        config = motion.TurnConfig()
        config.target_angle_rad = self.goal
        config.kS = 0.2
        return motion.TurnMotion(chassis, robot.odometry, pid, config)

    def progress(self, start, end):
        return wrap(end.theta - start.theta)


class Arc(Kind):
    config_class = "ArcMotionConfig"
    goal = 1.0
    can_suppress_hard_stop = True
    tolerance = 0.035

    def build(self, chassis, robot, pid):
        config = motion.ArcMotionConfig()
        config.radius_m = 0.2
        config.arc_angle_rad = self.goal
        return motion.ArcMotion(chassis, robot.odometry, pid, config)

    def progress(self, start, end):
        return wrap(end.theta - start.theta)


class Spline(Kind):
    config_class = "SplineMotionConfig"
    goal = 0.3

    def build(self, chassis, robot, pid):
        return self.build_to(chassis, robot, pid, self.goal)

    def build_endless(self, chassis, robot, pid):
        # It gives up 30 cycles after its profile arrives: 20 m take the profile over 60 s.
        return self.build_to(chassis, robot, pid, 20.0)

    @staticmethod
    def build_to(chassis, robot, pid, length):
        config = motion.SplineMotionConfig()
        config.waypoints_m = [(length, 0.0)]
        return motion.SplineMotion(chassis, robot.odometry, pid, config)

    def progress(self, start, end):
        return along(start, end, 0.0)


KINDS = [Linear(), Diagonal(), Turn(), Arc(), Spline()]


@pytest.fixture(params=KINDS, ids=lambda k: type(k).__name__)
def kind(request):
    return request.param


class TestEveryMotion:
    @pytest.fixture(autouse=True)
    def _robot(self, make_robot, recording_kinematics, tuning, kind):
        self.robot = make_robot("mecanum", start=kind.start)
        self.recording = recording_kinematics(self.robot.kinematics)
        self.chassis = drive.Drive(self.recording, drive.ChassisVelocityControlConfig(), self.robot.imu)
        self.pid = tuning
        self.kind = kind
        yield
        # Pytest keeps the test object to the end of the session: let go of the robot
        # now, or its motors would stop the next test's wheels when they are freed.
        del self.robot, self.recording, self.chassis

    def make(self):
        return self.kind.build(self.chassis, self.robot, self.pid)

    def run(self, m, coast=50):
        cycles = 0
        while not m.is_finished() and cycles < LIMIT:
            m.update(DT)
            self.robot.step(DT)
            cycles += 1
        assert m.is_finished(), f"not finished after {cycles} cycles"
        for _ in range(coast):  # the finished motion holds zero while the wheels spin down
            m.update(DT)
            self.robot.step(DT)
        return cycles

    def test_the_first_update_starts_it_from_where_the_robot_is(self):
        m = self.make()
        # Moved and turned after the motion was built.
        self.robot.drive_body(0.1, 0.05, 0.8, 0.5)
        self.robot.drive_body(0.0, 0.0, 0.0, 0.3)
        start = self.robot.pose()
        self.run(m)
        assert self.kind.progress(start, self.robot.pose()) == pytest.approx(self.kind.goal, abs=self.kind.tolerance)

    def test_update_and_is_finished_take_their_arguments_as_a_binding_does(self):
        # Both are bound past pybind11's dispatcher: the same calls work, the same refusals hold.
        class Seconds:
            def __float__(self):
                return DT

        m = self.make()
        start = self.robot.pose()
        m.update(dt=DT)
        m.update(Seconds())
        assert m.is_finished() is False
        for bad_call in (lambda: m.update(), lambda: m.update("0.01"), lambda: m.update(None),
                         lambda: m.update(DT, DT), lambda: m.update(step=DT), lambda: m.is_finished(True)):
            with pytest.raises(TypeError):
                bad_call()
        self.run(m)
        assert self.kind.progress(start, self.robot.pose()) == pytest.approx(self.kind.goal, abs=self.kind.tolerance)
        assert m.is_finished() is True

    def test_a_motion_made_by_new_alone_raises_instead_of_crashing(self):
        cls = type(self.make())
        bare = cls.__new__(cls)
        with pytest.raises(TypeError, match="never initialised"):
            bare.update(DT)
        with pytest.raises(TypeError, match="never initialised"):
            bare.is_finished()

    @pytest.mark.parametrize("bad", [0.0, -0.01, float("nan"), float("inf")])
    def test_an_unusable_step_is_skipped(self, bad):
        m = self.make()
        start = self.robot.pose()
        for _ in range(30):
            m.update(DT)
            self.robot.step(DT)
        before = len(m.get_telemetry()) if self.kind.has_telemetry else None
        m.update(bad)
        if self.kind.has_telemetry:
            assert len(m.get_telemetry()) == before
        cycles = 30 + self.run(m)
        assert self.kind.progress(start, self.robot.pose()) == pytest.approx(self.kind.goal, abs=self.kind.tolerance)
        if self.kind.has_telemetry:
            records = m.get_telemetry()
            assert len(records) == cycles - 1  # the settle cycle leaves none
            assert records[-1].time_s == pytest.approx(len(records) * DT)
            assert all(math.isfinite(r.cmd_vx_mps) and math.isfinite(r.cmd_wz_radps) for r in records)

    def test_a_finished_motion_holds_still(self):
        m = self.make()
        self.run(m)
        rest = self.robot.pose()
        for _ in range(100):
            m.update(DT)
            self.robot.step(DT)
        now = self.robot.pose()
        assert m.is_finished()
        assert math.hypot(now.x - rest.x, now.y - rest.y) < 0.05  # cm
        assert abs(wrap(now.theta - rest.theta)) < 1e-3
        assert all(self.robot.board.get_motor_state(p).value == 0 for p in self.robot.motor_map.wheel_ports)
        m.start()  # no effect once finished
        assert m.is_finished()

    def test_it_stops_hard_unless_told_not_to(self):
        m = self.make()
        self.run(m)
        assert self.recording.commands.count("stop") == 1
        if self.kind.can_suppress_hard_stop:
            m = self.make()
            m.set_suppress_hard_stop(True)
            self.run(m)
            assert self.recording.commands.count("stop") == 1

    def test_the_constructor_refuses_none_and_keeps_its_parts_alive(self):
        self.pid = motion.UnifiedMotionPidConfig(linear=self.pid.linear, angular=self.pid.angular)  # ours alone
        m = self.make()
        args = [self.chassis, self.robot.odometry, self.pid, getattr(motion, self.kind.config_class)()]
        for i in range(4):
            bad = list(args)
            bad[i] = None
            with pytest.raises(TypeError):
                type(m)(*bad)
        assert isinstance(m, motion.Motion)
        parts = [weakref.ref(p) for p in (self.chassis, self.pid)]
        del args, bad
        self.chassis = self.pid = None
        gc.collect()
        assert all(p() is not None for p in parts)
        del m
        gc.collect()
        assert all(p() is None for p in parts)

    def test_a_nan_speed_scale_is_refused_by_name(self):
        config = getattr(motion, self.kind.config_class)()
        config.speed_scale = float("nan")
        motion_class = type(self.make())
        with pytest.raises(ValueError, match=f"^{motion_class.__name__}: speed_scale must be a number$"):
            motion_class(self.chassis, self.robot.odometry, self.pid, config)

    def test_telemetry_is_capped_only_where_it_is_capped(self):
        if not self.kind.has_telemetry:
            assert not hasattr(self.make(), "get_telemetry")
            return
        m = self.kind.build_endless(self.chassis, self.robot, self.pid)
        cycles = 3001
        for _ in range(cycles):
            m.update(DT)  # the simulation stands still: the goal is never reached
        records = m.get_telemetry()
        assert not m.is_finished()
        if self.kind.telemetry_cap is None:
            assert len(records) == cycles
        else:
            assert len(records) <= self.kind.telemetry_cap < cycles
        assert records[-1].time_s == pytest.approx(cycles * DT)
