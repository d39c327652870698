#!/usr/bin/env bash
# Builds Solmira and runs every test: the native build with all unit and end-to-end tests
# (among them the capture kit and its backends in a program of their own built with
# ThreadSanitizer), the sim build on the null window with the graphics libraries hidden
# (needs root), the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# and each fuzz target for a bounded time. With mingw-w64 installed, solmira.exe and the
# Windows backends' tests are cross-built too and run under Wine with the native tests.
#
# Usage: scripts/test.sh [build-root]     (default: ./build; trees go in build-root-*)
# Set SOLMIRA_QUICK=1 to run only the native build and its tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jobs=$(nproc)
fuzz_seconds=${SOLMIRA_FUZZ_SECONDS:-20}

configure_and_test() {  # dir, ctest-args..., -- cmake-args...
  local dir=$1
  shift
  local ctest_args=()
  while (($#)) && [[ $1 != -- ]]; do ctest_args+=("$1"); shift; done
  (($#)) && shift
  # The tests on, also in a build directory configured without them before.
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLMIRA_BUILD_TESTS=ON \
    "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # The unit tests' scratch files go in the tree's own folder, so two trees tested at once
  # (two clones on one machine) never share one.
  mkdir -p "$dir/test-tmp"
  TEST_TMPDIR="$dir/test-tmp/" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}"
}

# Each step's heading, with the time the step before it took.
step_start=$SECONDS step_name=""
heading() {
  [[ -n $step_name ]] && echo "-- $step_name: $((SECONDS - step_start)) s"
  step_start=$SECONDS step_name=$1
  echo "== $1"
}
trap '[[ -n $step_name ]] && echo "-- $step_name: $((SECONDS - step_start)) s"' EXIT

windows=()
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  heading "Windows cross build"
  bash "$root/scripts/build-windows.sh" "$build-windows"
  windows=(-DSOLMIRA_WINDOWS_BUILD_DIR="$build-windows/solmira")
fi

# Fill fontconfig's cache once, so the X tests' first window manager starts in time.
command -v fc-cache >/dev/null && fc-cache >/dev/null 2>&1 || true

heading "native build and tests"
configure_and_test "$build" -- "${windows[@]}"

if [[ ${SOLMIRA_QUICK:-0} == 1 ]]; then exit 0; fi

heading "sim build on the null window, with GLFW, OpenGL and GLU hidden"
bash "$root/scripts/test-null-window.sh" "$build-null"

heading "address and undefined-behaviour sanitizers"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Optimised less and with line tables only, as is usual for sanitizer builds: it compiles
# in less than half the time and still gives each report its file and line. The
# measurements (bench/) are built and checked in the native tree only.
configure_and_test "$build-asan" -- -DSOLMIRA_SANITIZE=address,undefined \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DSOLMIRA_BUILD_BENCH=OFF

heading "fuzz targets, ${fuzz_seconds}s each"
bash "$root/scripts/fuzz.sh" "$fuzz_seconds" "$build-fuzz"
