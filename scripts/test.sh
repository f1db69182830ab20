#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ tests (plain, then
# under AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer), the
# Python tests of the robot-program API (plain, then under ASan+UBSan), and a short
# run of every fuzz target.
# This is what CI runs.
#
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the format check, the plain build and its C++ and
#                              Python tests only: the everyday loop
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

quick=false
case "${1:-}" in
    "") ;;
    --quick) quick=true ;;
    *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

install_packages

# Runs one build's tests; prints the whole log only when something failed.
run_ctest() {
    local dir="$1"; shift
    local log="$ROOT/$dir/ctest.log"
    if ctest --test-dir "$ROOT/$dir" -j "$JOBS" --output-on-failure "$@" >"$log" 2>&1; then
        grep -E "tests passed|Total Test time" "$log"
    else
        cat "$log"
        return 1
    fi
}

# run_pytest [build folder]: the Python tests against that build's modules and tools.
run_pytest() {
    local python_dir="$ROOT/${1:-build}/python"
    (cd "$ROOT" && CORVIN_PYTHON_DIR="$python_dir" PYTHONPATH="$python_dir" "$PYTHON" -m pytest -q -p no:cacheprovider modules tests)
}

# The sanitizer runtimes that a module built with them needs in an interpreter built
# without them.
asan_runtime() {
    echo "$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
}

status=0
echo "== format"
bash "$ROOT/scripts/check-format.sh" || status=1

# The build stays warning-free: here every warning fails it.
werror=-DCORVIN_WARNINGS_AS_ERRORS=ON
echo "== build"
build build $werror -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIN_BUILD_TESTS=ON -DCORVIN_BUILD_BENCH=ON -DCORVIN_BUILD_PYTHON=ON

if $quick; then
    echo "== C++ tests"
    run_ctest build || status=1
    echo "== Python tests"
    run_pytest || status=1
    exit $status
fi

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
build build-asan $werror -DCMAKE_BUILD_TYPE=Debug -DCORVIN_SANITIZE=address,undefined \
    -DCORVIN_BUILD_PYTHON=ON -DCORVIN_BUILD_BENCH=OFF
echo "== build with ThreadSanitizer"
build build-tsan $werror -DCMAKE_BUILD_TYPE=Debug -DCORVIN_SANITIZE=thread \
    -DCORVIN_BUILD_PYTHON=OFF -DCORVIN_BUILD_BENCH=OFF
echo "== build the fuzz targets (clang, libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S "$ROOT" -B "$ROOT/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCORVIN_FUZZ=ON \
    -DCORVIN_BUILD_TESTS=OFF -DCORVIN_BUILD_PYTHON=OFF -DCORVIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$ROOT/build-fuzz" -j "$JOBS" --target corvin_fuzzers

echo "== C++ tests (ASan+UBSan)"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan || status=1
echo "== C++ tests (TSan)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$ROOT/tests/tsan-suppressions.txt" run_ctest build-tsan -L tsan || status=1
echo "== C++ tests"
run_ctest build || status=1
echo "== fuzz smoke runs (a crash fails)"
run_ctest build-fuzz -L fuzz || status=1
echo "== Python tests"
run_pytest || status=1
echo "== Python tests (ASan+UBSan)"
LD_PRELOAD="$(asan_runtime)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_pytest build-asan || status=1
exit $status
