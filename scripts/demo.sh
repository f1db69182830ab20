#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo robot program on the
# simulator with the bundled table map.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIN_BUILD_TESTS=OFF -DCORVIN_BUILD_BENCH=OFF -DCORVIN_BUILD_PYTHON=ON
cd "$ROOT"
export PYTHONPATH="$ROOT/build/python"
echo "== examples/linear_course.py: profiled straight moves with LinearMotion"
"$PYTHON" examples/linear_course.py
echo
echo "== examples/motion_tour.py: a turn, an arc, a diagonal move and a spline path on four wheels"
"$PYTHON" examples/motion_tour.py
echo
echo "== examples/demo.py: line following and range sensing with the kinematics"
"$PYTHON" examples/demo.py
echo
echo "== examples/ir_calibration.py: calibrating the line sensors while the robot crosses the tape, then reusing them"
# In a folder of its own, so that the calibration file does not land in the repository.
calibration_dir="$(mktemp -d)"
trap 'rm -rf "$calibration_dir"' EXIT
(cd "$calibration_dir" && "$PYTHON" "$ROOT/examples/ir_calibration.py" && echo &&
    "$PYTHON" "$ROOT/examples/ir_calibration.py" --reuse)
echo
echo "== examples/camera_blobs.py: camera blobs from a stand-in camera service in a second process"
"$PYTHON" examples/camera_blobs.py
