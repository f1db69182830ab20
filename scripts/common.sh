# Shared by the set-up commands: installs what is missing and builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYTHON=/usr/bin/python3
JOBS="${JOBS:-$(nproc)}"  # JOBS=4 scripts/test.sh shares the machine

PACKAGES=(g++ cmake ninja-build binutils clang-format python3 python3-dev python3-pytest pybind11-dev
          libyaml-cpp-dev libfmt-dev libeigen3-dev libgtest-dev libgmock-dev libbenchmark-dev
          locales python3-yaml  # the IR tests build a German locale and read the calibration file
          clang libclang-rt-14-dev)  # clang only for the fuzz targets

install_packages() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "== installing: ${missing[*]}"
        local sudo=()
        [ "$(id -u)" -eq 0 ] || sudo=(sudo)
        "${sudo[@]}" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# build <dir> [cmake options...]
build() {
    local dir="$1"; shift
    cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DPython_EXECUTABLE="$PYTHON" "$@" >/dev/null
    cmake --build "$ROOT/$dir" -j "$JOBS"
}
