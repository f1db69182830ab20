"""The motion tour example runs every motion to its end and prints what it reached."""

import os
import re
import subprocess
import sys

import pytest

hal = pytest.importorskip("hal")
pytest.importorskip("motion")

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
ROW = re.compile(r"^  (\w+)\s+(.+?)\s{2,}(.+?)\s+([\d.]+) s(.*)$")


def test_every_motion_of_the_tour_reaches_its_target():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(hal.__file__)))
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "motion_tour.py")], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stderr == ""  # warnings only, and there are none
    rows = {m.group(1): m for m in map(ROW.match, proc.stdout.splitlines()) if m and m.group(1) != "motion"}
    assert list(rows) == ["turn", "arc", "diagonal", "spline"], proc.stdout
    for name, row in rows.items():
        assert row.group(5) == "", row.group(0)  # finished
        assert 1.0 < float(row.group(4)) < 6.0, row.group(0)

    def numbers(text):
        return [float(x) for x in re.findall(r"[+-]?\d+\.\d+", text)]

    turned, moved = numbers(rows["turn"].group(3))
    assert turned == pytest.approx(90.0, abs=2.0) and moved < 1.0
    turned, miss_cm = numbers(rows["arc"].group(3))
    assert turned == pytest.approx(-90.0, abs=2.0) and miss_cm < 3.0
    along, off_line_mm = numbers(rows["diagonal"].group(3))
    assert along == pytest.approx(0.4, abs=0.015) and off_line_mm < 5.0
    miss_cm, off_path_mm = numbers(rows["spline"].group(3))
    assert miss_cm < 3.0 and off_path_mm < 30.0
    assert re.search(r"^the tour ends at x=[\d.]+ y=[\d.]+ cm", proc.stdout, re.M)
