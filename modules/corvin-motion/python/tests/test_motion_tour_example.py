"""The motion tour example runs every motion to its end and prints what it reached."""

import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

hal = pytest.importorskip("hal")
pytest.importorskip("motion")

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
ROW = re.compile(r"^  (\w+)\s+(.+?)\s{2,}(.+?)\s+([\d.]+) s(.*)$")


def test_every_motion_of_the_tour_reaches_its_target_and_the_picture_shows_the_path(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(hal.__file__)))
    picture = tmp_path / "tour.svg"
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "motion_tour.py"), "--picture", str(picture)],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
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
    start = re.search(r"^four-wheel robot at x=([\d.]+) y=([\d.]+) cm", proc.stdout, re.M)
    end = re.search(r"^the tour ends at x=([\d.]+) y=([\d.]+) cm", proc.stdout, re.M)
    assert start and end, proc.stdout
    assert re.search(r"^picture of the tour: (.+)$", proc.stdout, re.M).group(1) == str(picture)

    svg = "{http://www.w3.org/2000/svg}"
    root = ET.parse(picture).getroot()
    paths = [line.get("points").split() for line in root.iter(svg + "polyline") if line.get("class") == "path"]
    assert len(paths) == 1
    first, last = (tuple(float(v) for v in p.split(",")) for p in (paths[0][0], paths[0][-1]))
    assert first == pytest.approx(tuple(map(float, start.groups())), abs=0.06)
    assert last == pytest.approx(tuple(map(float, end.groups())), abs=0.06)
    marks = [c for g in root.iter(svg + "g") if g.get("class") == "marks" for c in g.iter(svg + "circle")]
    assert len(marks) == 4  # one where each motion ended
