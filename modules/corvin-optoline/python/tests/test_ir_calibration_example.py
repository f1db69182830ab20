"""The IR calibration example calibrates in one run and reuses the file in the next."""

import os
import subprocess
import sys

import pytest

hal = pytest.importorskip("hal")
pytest.importorskip("optoline")
yaml = pytest.importorskip("yaml")

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
EXAMPLE = os.path.join(ROOT, "examples", "ir_calibration.py")


def run(folder, *args):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(hal.__file__)))
    proc = subprocess.run([sys.executable, EXAMPLE, *args], cwd=folder, env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_calibrate_then_reuse(tmp_path):
    reuse_first = subprocess.run([sys.executable, EXAMPLE, "--reuse"], cwd=tmp_path, capture_output=True, text=True,
                                 env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(hal.__file__))))
    assert reuse_first.returncode == 1 and "run without --reuse first" in reuse_first.stderr

    first = run(tmp_path, "--picture", str(tmp_path / "run.svg"))
    assert "attempt 1: calibrated" in first
    assert "<svg" in (tmp_path / "run.svg").read_text()
    for port in range(4):
        assert f"port {port}: white    0.0   black 1023.0" in first
    with open(tmp_path / "tovrel.calibration.yml") as f:
        stored = yaml.safe_load(f)
    assert stored == {"root": {"ir-calibration": {
        f"default_port{port}": {"white_tresh": 0, "black_tresh": 1023} for port in range(4)}}}

    second = run(tmp_path, "--reuse")
    assert "applied" in second
    assert "over the tape  : reading    0  isOnBlack False  isOnWhite False  probabilityOfBlack 0.00" in second
    assert "beside the tape: reading 1023  isOnBlack False  isOnWhite False  probabilityOfBlack 1.00" in second
    with open(tmp_path / "tovrel.calibration.yml") as f:
        assert yaml.safe_load(f) == stored
