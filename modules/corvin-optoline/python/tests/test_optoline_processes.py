# The calibration file between robot programs: one process calibrates, a later one
# reuses the stored thresholds; sections and keys the store does not know survive.
import json
import os
import subprocess
import sys

import pytest

hal = pytest.importorskip("hal")
optoline = pytest.importorskip("optoline")
yaml = pytest.importorskip("yaml")

from ir_texts import CALIBRATION_FILE, READ_DATA, confirm_state  # noqa: E402

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "calibration_child.py")
ALL_BLACK_1023 = confirm_state(*[("1023", "0")] * 4)

EARLIER_FILE = """\
# written by hand
root:
  cam-calibration:
    default: {white_tresh: 5, black_tresh: 6}
    exposure: 12
  ir-calibration:
    note: keep me
  lab-notes: [a, b]
owner: robot 7
"""


def run_child(mode, folder):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(optoline.__file__))
    result = subprocess.run([sys.executable, CHILD, mode], cwd=folder, env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def load(folder):
    with open(folder / CALIBRATION_FILE) as f:
        return yaml.safe_load(f)


def test_a_later_process_reuses_what_an_earlier_one_calibrated(tmp_path):
    (tmp_path / CALIBRATION_FILE).write_text(EARLIER_FILE)

    first = run_child("sample", tmp_path)
    assert first["ok"] is True
    assert first["thresholds"] == [[0.0, 1023.0]] * 4
    assert first["setting"] == "calibrate_sensors"
    assert first["states"] == [READ_DATA, ALL_BLACK_1023]
    after_first = load(tmp_path)
    ir = after_first["root"]["ir-calibration"]
    assert ir["note"] == "keep me"
    for port in range(4):
        assert ir["default_port%d" % port] == {"white_tresh": 0, "black_tresh": 1023}
    assert after_first["root"]["cam-calibration"] == {"default": {"white_tresh": 5, "black_tresh": 6}, "exposure": 12}
    assert after_first["root"]["lab-notes"] == ["a", "b"]
    assert after_first["owner"] == "robot 7"

    second = run_child("reuse", tmp_path)
    assert second["ok"] is True
    assert second["thresholds"] == first["thresholds"]
    assert second["states"] == [ALL_BLACK_1023]
    assert load(tmp_path) == after_first


def test_an_old_flat_file_becomes_the_default_set_at_the_next_store(tmp_path):
    (tmp_path / CALIBRATION_FILE).write_text(
        "root:\n"
        "  ir-calibration: {white_tresh: 120, black_tresh: 880}\n"
        "  cam-calibration: {default: {white_tresh: 5, black_tresh: 6}}\n")
    reuse = run_child("reuse", tmp_path)
    # The ports' keys are not in the file: their thresholds are 0 and 0, stored as such.
    assert reuse["ok"] is True
    assert reuse["thresholds"] == [[0.0, 0.0]] * 4
    assert reuse["states"] == [confirm_state(*[("0", "0")] * 4)]
    document = load(tmp_path)
    ir = document["root"]["ir-calibration"]
    assert ir["default"] == {"white_tresh": 120, "black_tresh": 880}
    assert "white_tresh" not in ir and "black_tresh" not in ir
    for port in range(4):
        assert ir["default_port%d" % port] == {"white_tresh": 0, "black_tresh": 0}
    assert document["root"]["cam-calibration"] == {"default": {"white_tresh": 5, "black_tresh": 6}}
