"""The demo robot program runs to its end and does what it says."""

import os
import re
import subprocess
import sys

import pytest

hal = pytest.importorskip("hal")
pytest.importorskip("kinematics")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))


def test_demo_follows_the_course_and_stops_short_of_the_island():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(hal.__file__)))
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "demo.py")], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout
    lap = re.search(r"lap done after [\d.]+ s and ([\d.]+) m: back at x=([\d.]+) y=([\d.]+) cm", out)
    assert lap, out
    assert float(lap.group(1)) == pytest.approx(3.93, abs=0.05)
    # Back near the start, on the bottom straight of the course.
    assert float(lap.group(2)) == pytest.approx(80.0, abs=5.0) and float(lap.group(3)) == pytest.approx(30.0, abs=2.0)
    gap = re.search(r"now ([\d.]+) cm from the wall", out)
    assert gap and 8.0 < float(gap.group(1)) < 14.0, out


def test_demo_reports_a_bad_map_file(tmp_path):
    bad = tmp_path / "bad.ftmap"
    bad.write_text("format: something-else\nversion: 1\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(hal.__file__)))
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "demo.py"), "--map", str(bad)], cwd=ROOT,
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1
    assert "cannot load the table: ftmap format must be 'flowchart-table-map'" in proc.stderr
