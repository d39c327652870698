#!/usr/bin/env bash
# What a build without the tests makes: the programs and nothing else; the cost
# measurements come with the tests or when asked for. Each case configures a tree of its
# own and lists the executables the build would link.
# Usage: build_programs_test.sh CMAKE SOURCE-DIR
set -euo pipefail
cmake=$1 source=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
executables() {  # cmake arguments...: the executables of a tree so configured, one a line
  rm -rf "$dir/tree"
  "$cmake" -S "$source" -B "$dir/tree" -G Ninja "$@" >"$dir/out" 2>&1 || {
    cat "$dir/out" >&2
    echo "the configure with $* failed" >&2
    return 1
  }
  ninja -C "$dir/tree" -t targets all | awk -F: '/EXECUTABLE_LINKER/ { print $1 }' | sort
}

got=$(executables -DSOLMIRA_BUILD_TESTS=OFF)
if [[ $got != $'app/solmira\napp/solmira-sim' ]]; then
  echo "without the tests the build makes:" $got "(only app/solmira and app/solmira-sim expected)"
  failed=1
fi

# Asked for, the measurements are built beside the programs, and nothing of the tests.
got=$(executables -DSOLMIRA_BUILD_TESTS=OFF -DSOLMIRA_BUILD_BENCH=ON)
others=$(grep -vxE 'app/solmira|app/solmira-sim|bench/[a-z_]+' <<<"$got" || true)
if ! grep -qx bench/measure_runs <<<"$got" || [[ -n $others ]]; then
  echo "with SOLMIRA_BUILD_BENCH=ON the build makes:" $got
  failed=1
fi
exit "$failed"
