"""The demo programs draw their run: an SVG picture that is written where the
program says, is well-formed XML, and whose path starts and ends where the
program's own report puts the robot."""

import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

hal = pytest.importorskip("hal")
pytest.importorskip("kinematics")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SVG = "{http://www.w3.org/2000/svg}"
NUMBER = r"(-?[\d.]+)"


def _run(program, picture):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(hal.__file__)))
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", program), "--picture", str(picture)],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def _paths(picture):
    """[(first point, last point)] of each run's path, in table cm."""
    root = ET.parse(picture).getroot()
    assert root.tag == SVG + "svg"
    runs = []
    for line in root.iter(SVG + "polyline"):
        if line.get("class") == "path":
            points = [tuple(float(v) for v in p.split(",")) for p in line.get("points").split()]
            runs.append((points[0], points[-1]))
    return root, runs


def _near(point, x, y):
    return point == pytest.approx((float(x), float(y)), abs=0.06)


def test_the_line_following_demo_draws_its_path_and_where_the_sensors_saw_tape(tmp_path):
    picture = tmp_path / "pictures" / "run.svg"
    out = _run("demo.py", picture)
    printed = re.search(r"Picture of the run: (.+)$", out, re.M)
    assert printed and printed.group(1) == str(picture), out
    start = re.search(rf"Robot at x={NUMBER} y={NUMBER} cm", out)
    end = re.search(rf"table position x={NUMBER} y={NUMBER} cm", out)
    assert start and end, out

    root, runs = _paths(picture)
    assert len(runs) == 1
    first, last = runs[0]
    assert _near(first, *start.groups()) and _near(last, *end.groups())
    # Tape under the sensors: the marks lie on the course's tape, none far off it.
    table = hal.WorldMap()
    table.load_ftmap(os.path.join(ROOT, "maps", "practice_table.ftmap"))
    marks = [(float(c.get("cx")), float(c.get("cy"))) for g in root.iter(SVG + "g") if g.get("class") == "marks"
             for c in g.iter(SVG + "circle")]
    assert len(marks) > 100
    assert all(table.distance_to_nearest_line(x, y) < 1.6 for x, y in marks)


def test_the_linear_course_draws_both_robots_each_back_where_it_started(tmp_path):
    picture = tmp_path / "course.svg"
    out = _run("linear_course.py", picture)
    assert re.search(r"Picture of the runs: (.+)$", out, re.M).group(1) == str(picture)
    starts = re.findall(rf"robot at x={NUMBER} y={NUMBER} cm", out)
    ends = re.findall(rf"ends at x={NUMBER} y={NUMBER} cm", out)
    _, runs = _paths(picture)
    assert len(runs) == len(starts) == len(ends) == 2
    for (first, last), start, end in zip(runs, starts, ends):
        assert _near(first, *start) and _near(last, *end)
