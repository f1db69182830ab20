"""The LinearMotion course example drives every move to its target."""

import os
import re
import subprocess
import sys

import pytest

hal = pytest.importorskip("hal")
pytest.importorskip("motion")

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
MOVE = re.compile(r"^\s+(\w+)\s+([+-][\d.]+)m\s+([+-][\d.]+)m\s+\S+mm\s+([+-][\d.]+)mm\s+\S+°\s+([\d.]+)s(.*)$")


def test_every_move_reaches_its_target_and_the_robots_come_home():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(hal.__file__)))
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "linear_course.py")], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    moves = [MOVE.match(line) for line in proc.stdout.splitlines()]
    moves = [m for m in moves if m]
    assert [m.group(1) for m in moves] == ["forward", "right", "back", "left", "forward", "back"], proc.stdout
    for m in moves:
        target, reached, drift = float(m.group(2)), float(m.group(3)), float(m.group(4))
        assert reached == pytest.approx(target, abs=0.01 + 0.005), m.group(0)
        assert abs(drift) < 10.0, m.group(0)
        assert m.group(6).strip() == "", m.group(0)  # not timed out
    homes = re.findall(r"ends at x=([\d.]+) y=([\d.]+) cm", proc.stdout)
    assert [(round(float(x)), round(float(y))) for x, y in homes] == [(40, 90), (80, 30)]
