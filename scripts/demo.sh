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
echo "== examples/demo.py: line following and range sensing with the kinematics"
"$PYTHON" examples/demo.py
