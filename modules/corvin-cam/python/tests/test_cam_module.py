"""The cam module: its Python face, and camera sensors fed by the stand-in camera
service, by a ring writer written in Python, and flooded, created and destroyed.

A CamSensor reads the fixed channel "nimbat/cam/detections", so every test that makes
one runs in a child process with a /dev/shm of its own (tests/support/private_shm.py).
"""

import os
import subprocess
import sys
import textwrap

import pytest
import vxl

cam = pytest.importorskip("cam")

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def run_isolated(native_tool):
    """run_isolated(code): runs `code` in a fresh interpreter that first moves onto a
    /dev/shm of its own; its asserts are the test's."""
    standin = native_tool("cam_service_standin")

    def run(code, timeout=180):
        preamble = "import private_shm\nprivate_shm.isolate()\nimport os, time\nimport cam\nfrom cam_child import *\n"
        env = dict(os.environ, CAM_SERVICE_STANDIN=standin)
        env["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.dirname(cam.__file__), HERE] + sys.path if p)
        done = subprocess.run(
            [sys.executable, "-c", preamble + textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=env,
            timeout=timeout,
        )
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run


def test_module_layout():
    assert cam.__doc__ == "Python bindings for corvin-cam"
    assert [n for n in vars(cam) if not n.startswith("__")] == ["CamSensor"]
    for name in ["frame_width", "frame_height"]:
        prop = getattr(cam.CamSensor, name)
        assert isinstance(prop, property) and prop.fset is None
    methods = ["is_detected", "get_blob_x", "get_blob_y", "get_blob_width", "get_blob_height", "get_blob_area",
               "get_confidence", "get_detected_labels"]
    assert all(callable(getattr(cam.CamSensor, m)) for m in methods)


def test_the_module_exports_its_entry_point_and_the_ring_functions():
    out = subprocess.run(["nm", "-D", "--defined-only", cam.__file__], capture_output=True, text=True, check=True)
    exported = sorted(line.split()[-1] for line in out.stdout.splitlines())
    assert exported == sorted(vxl.NAMES + ["PyInit_cam"])


def test_a_new_sensor_reads_nothing_yet(run_isolated):
    run_isolated(
        """
        import foundation
        foundation.start_log_capture()
        sensor = cam.CamSensor()
        assert foundation.captured_logs() == [
            (2, "/project/modules/corvin-cam/src/CamSensor", "CamSensor: subscribing to nimbat/cam/detections")]
        assert sensor.get_detected_labels() == []
        assert (sensor.frame_width, sensor.frame_height) == (0, 0)
        assert sensor.is_detected("red") is False
        for getter in [sensor.get_blob_x, sensor.get_blob_y, sensor.get_blob_width, sensor.get_blob_height,
                       sensor.get_confidence]:
            value = getter("red")
            assert type(value) is float and value == 0.0
        assert type(sensor.get_blob_area("red")) is int and sensor.get_blob_area("red") == 0
        # The reader marks the channel with an empty ring file until the service comes.
        assert os.path.getsize(RING_FILE) == 0
        try:
            sensor.frame_width = 3
        except AttributeError:
            pass
        else:
            raise AssertionError("frame_width is read-only")
        for bad in [1, None, 2.5]:
            try:
                sensor.is_detected(bad)
            except TypeError:
                pass
            else:
                raise AssertionError(f"label {bad!r} was accepted")
        """
    )


def test_the_table_follows_the_service(run_isolated):
    run_isolated(
        """
        import math
        import detections_wire as wire

        service = StandInService()
        sensor = cam.CamSensor()
        service.publish(message(640, 480, [wire.blob("red", 1, 2, 3, 4, 12.5, 0.25),
                                           wire.blob("blue", 5, 6, 7, 8, -3.9, 0.5),
                                           wire.blob("red", 9, 10, 11, 12, 99.9, 0.75)]))
        assert wait_until(lambda: sensor.frame_width == 640)
        assert sensor.frame_height == 480
        assert sorted(sensor.get_detected_labels()) == ["blue", "red"]
        # The later of two blobs with one label wins.
        assert [sensor.get_blob_x("red"), sensor.get_blob_y("red"), sensor.get_blob_width("red"),
                sensor.get_blob_height("red"), sensor.get_blob_area("red"), sensor.get_confidence("red")] == [
                9.0, 10.0, 11.0, 12.0, 99, 0.75]
        assert sensor.get_blob_area("blue") == -3
        # Labels may be given as bytes or bytearray too.
        assert sensor.is_detected(b"blue") and sensor.is_detected(bytearray(b"blue"))

        # Undecodable bytes are dropped and the table stays.
        service.publish_raw(bytes(19))
        service.publish_raw(bytes.fromhex("0000000000000001 00000280 000001E0 FFFFFFFF"))
        time.sleep(0.3)
        assert sensor.frame_width == 640 and sorted(sensor.get_detected_labels()) == ["blue", "red"]

        # Areas become ints: truncated toward zero, NaN 0, infinities the int limits.
        areas = {"half": 12.5, "neg": -3.9, "nan": math.nan, "inf": math.inf, "-inf": -math.inf}
        service.publish(message(641, 480, [wire.blob(label, area=a) for label, a in areas.items()]))
        assert wait_until(lambda: sensor.frame_width == 641)
        assert {label: sensor.get_blob_area(label) for label in areas} == {
            "half": 12, "neg": -3, "nan": 0, "inf": 2**31 - 1, "-inf": -(2**31)}
        assert sensor.get_blob_x("half") == 0.0

        # A message without blobs empties the table and brings its frame size.
        service.publish(message(320, 240, []))
        assert wait_until(lambda: sensor.frame_width == 320)
        assert sensor.frame_height == 240 and sensor.get_detected_labels() == []
        assert not sensor.is_detected("red") and sensor.get_blob_area("red") == 0

        # A label that is not UTF-8 spoils only the list of labels.
        service.publish(message(100, 100, [wire.blob(b"\\xff\\xfeball", x=7.0), wire.blob("ok", x=8.0)]))
        assert wait_until(lambda: sensor.frame_width == 100)
        try:
            sensor.get_detected_labels()
        except UnicodeDecodeError:
            pass
        else:
            raise AssertionError("a label that is not UTF-8 came back as str")
        assert sensor.is_detected(b"\\xff\\xfeball") and sensor.get_blob_x(b"\\xff\\xfeball") == 7.0
        assert sensor.get_blob_x("ok") == 8.0
        service.close()
        """
    )


def test_a_new_sensor_replays_the_ring_and_ends_on_the_newest(run_isolated):
    run_isolated(
        """
        import detections_wire as wire

        service = StandInService()
        for n in range(1, 6):
            service.publish(message(n, n, [wire.blob(f"frame{n}", x=float(n))]))
        sensor = cam.CamSensor()
        assert wait_until(lambda: sensor.frame_width == 5)
        assert sensor.get_detected_labels() == ["frame5"]
        time.sleep(0.1)
        assert sensor.frame_width == 5
        service.close()
        """
    )


def test_a_ring_writer_in_python_feeds_the_sensor(run_isolated):
    run_isolated(
        """
        import detections_wire as wire
        import ring_file

        sensor = cam.CamSensor()  # before any writer: its reader waits for the ring
        writer = ring_file.RingWriter(CHANNEL, 8, 512)
        writer.publish(wire.encode(message(11, 12, [wire.blob("py", x=1.5, area=2.5)])))
        assert wait_until(lambda: sensor.frame_width == 11)
        assert sensor.get_blob_x("py") == 1.5 and sensor.get_blob_area("py") == 2
        # The sensor's thread sleeps on the ring; the writer's futex wake reaches it.
        assert wait_until(lambda: writer.waiters() > 0)
        writer.publish(wire.encode(message(13, 14, [])))
        assert wait_until(lambda: sensor.frame_width == 13)
        writer.close()
        """
    )


def test_destroying_sensors_is_prompt_and_leaves_nothing_behind(run_isolated):
    run_isolated(
        """
        service = SceneService(rate=2000)
        threads, descriptors = count_entries("/proc/self/task"), count_entries("/proc/self/fd")
        for _ in range(3):
            sensor = cam.CamSensor()
            assert wait_until(lambda: sensor.frame_width == 640)
            start = time.monotonic()
            del sensor
            assert time.monotonic() - start < 2.0
        for _ in range(200):
            sensor = cam.CamSensor()
            del sensor
        assert count_entries("/proc/self/task") == threads
        assert count_entries("/proc/self/fd") == descriptors
        service.close()
        """
    )


def test_the_example_prints_what_the_sensor_sees(run_isolated):
    example = os.path.join(HERE, "..", "..", "..", "..", "examples", "camera_blobs.py")
    out = run_isolated(
        f"""
        import runpy, sys
        sys.argv = [{example!r}, "--seconds", "1.5"]
        runpy.run_path(sys.argv[0], run_name="__main__")
        assert not os.path.exists(RING_FILE), "the example leaves no ring file behind"
        """
    )
    lines = out.splitlines()
    assert lines[0].split() == ["time", "labels", "ball", "x", "ball", "y", "ball", "area", "frame"]
    rows = [line.split() for line in lines[1:]]
    assert len(rows) >= 4
    seen = [row for row in rows if "ball" in row[1]]
    assert len(seen) >= 3, out
    assert all(row[-1] == "640x480" for row in seen)
    assert all(int(row[-2]) == 1600 for row in seen)
