#!/usr/bin/env bash
# Checks that the frame tests catch the faults they are there for: each mutation below is
# applied in turn to a scratch copy of the tree (the tracked and untracked files of the
# checkout this script is in, copied under a temporary folder; the checkout itself is never
# changed), the copy is built, and the tests that should catch it run. A mutation the
# tests pass "survives". Exits 0 when every mutation is caught and the unchanged copy
# passes, 1 otherwise. Not run by CI: it builds a tree of its own, a few minutes' work.
#
# Usage: tests/vdev/mutations.sh [-j JOBS] [--keep]   (--keep: leave the scratch copy)
#
#   v4l2-stride-0    the V4L2 backend takes every row from the first (stride 0)
#   v4l2-bottom-up   the V4L2 backend takes libv4l2's rows as bottom-up
#   v4l2-bgr         the V4L2 backend takes libv4l2's RGB24 as BGR
#   kit-top-half     the capture kit hands over only the top half of each frame
set -euo pipefail

jobs=6
keep=0
while (($#)); do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [-j JOBS] [--keep]" >&2; exit 2 ;;
  esac
done

root=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
scratch=$(mktemp -d /tmp/solmira-mutations.XXXXXX)
cleanup() { ((keep)) && echo "scratch copy kept: $scratch" || rm -rf "$scratch"; }
trap cleanup EXIT

# The tree as it is in the checkout, uncommitted changes included, without build folders.
git -C "$root" ls-files -z --cached --others --exclude-standard |
  (cd "$root" && tar --null -T - -cf -) | tar -x -C "$scratch/"
tree=$scratch
build=$scratch/build
mkdir -p "$build/test-tmp"

echo "== configuring and building the scratch copy in $build"
cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSOLMIRA_BUILD_TESTS=ON >"$scratch/configure.log" 2>&1 ||
  { tail -20 "$scratch/configure.log"; exit 1; }
targets=(solmira solmira-vdev solmira_vdev_preload solmira_capture_vdev_tests
  solmira_capture_tests)

build_targets() {
  cmake --build "$build" -j "$jobs" --target "${targets[@]}" >"$scratch/build.log" 2>&1
}

# Runs the tests matching a ctest regular expression; prints those that failed. Returns
# ctest's status.
run_tests() {
  local status=0
  (cd "$build" && TEST_TMPDIR="$build/test-tmp/" \
    ctest -j "$jobs" --timeout 600 --output-on-failure -R "$1" >"$scratch/ctest.log" 2>&1) ||
    status=$?
  # The failed ctest tests, and within them the failed gtest cases and unittest methods.
  grep -E '^\s*[0-9]+ - .* \((Failed|Timeout|Subprocess aborted|SEGFAULT)' "$scratch/ctest.log" \
    | sed 's/^\s*/      failed: /' || true
  grep -E '^\[  FAILED  \] [^ ]+ \(|^(FAIL|ERROR): ' "$scratch/ctest.log" | sort -u \
    | sed 's/^/        /' || true
  grep -E 'tests passed|No tests were found' "$scratch/ctest.log" | sed 's/^/      /' || true
  return $status
}

# Replaces one exact text, which must occur once, in a file of the scratch copy.
replace_once() {  # file, old, new
  python3 - "$tree/$1" "$2" "$3" <<'EOF'
import sys
path, old, new = sys.argv[1:4]
text = open(path).read()
if text.count(old) != 1:
    sys.exit(f"{path}: the text to mutate occurs {text.count(old)} times, not once:\n{old}")
open(path, "w").write(text.replace(old, new))
EOF
}

v4l2_tests='^vdev\.(capture_contract|sensor_mode)$'
kit_tests='^CaptureKitTest\.'

build_targets || { tail -30 "$scratch/build.log"; exit 1; }
echo "== unchanged: the tests must pass"
if ! run_tests "$v4l2_tests|$kit_tests"; then
  echo "the unchanged copy fails its tests; no mutation can be judged"
  exit 1
fi

count=0
survivors=0
mutation() {  # name, file, tests, text, mutated text
  local name=$1 file=$2 tests=$3 old=$4 new=$5
  count=$((count + 1))
  echo "== mutation $name ($file), tests $tests"
  cp "$tree/$file" "$scratch/original"
  replace_once "$file" "$old" "$new"
  if ! build_targets; then
    echo "   does not build: $(grep -m1 error "$scratch/build.log")"
    echo "   RESULT $name: not built (counted as surviving)"
    survivors=$((survivors + 1))
  elif run_tests "$tests"; then
    echo "   RESULT $name: SURVIVED (the tests passed)"
    survivors=$((survivors + 1))
  else
    echo "   RESULT $name: caught (the tests failed)"
  fi
  cp "$scratch/original" "$tree/$file"
}

mutation v4l2-stride-0 platform/capture/v4l2.cpp "$v4l2_tests" \
  "                    m_stride,
                    ChannelOrder::rgb," \
  "                    0,
                    ChannelOrder::rgb,"
mutation v4l2-bottom-up platform/capture/v4l2.cpp "$v4l2_tests" \
  "                    RowOrder::topDown};" \
  "                    RowOrder::bottomUp};"
mutation v4l2-bgr platform/capture/v4l2.cpp "$v4l2_tests" \
  "                    ChannelOrder::rgb,
                    RowOrder::topDown};" \
  "                    ChannelOrder::bgr,
                    RowOrder::topDown};"
mutation kit-top-half platform/capture/kit.cpp "$kit_tests" \
  "      for (int y = 0; y < height; ++y) {
        const int to = view.rows" \
  "      for (int y = 0; y < height / 2; ++y) {
        const int to = view.rows"

echo "== $((count - survivors)) of $count mutations caught"
((survivors == 0))
