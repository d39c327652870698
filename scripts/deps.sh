#!/usr/bin/env bash
# Installs what building and testing Solmira needs, from Debian's packages (Debian 12 and 13).
#
# Usage: scripts/deps.sh [--no-windows]
#   --no-windows   leave out mingw-w64 and Wine: only the native build and its tests then run
#
# An entry "a|b" takes the first of its packages that apt knows, so that a package renamed
# between releases is found by what the archive holds, not by the release's name.
set -euo pipefail
windows=1
for arg in "$@"; do
  case $arg in
    --no-windows) windows=0 ;;
    *) echo "usage: $0 [--no-windows]" >&2; exit 2 ;;
  esac
done
packages=(
  build-essential cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libtomlplusplus-dev
  libglfw3-dev libglu1-mesa-dev libgl-dev libgl1-mesa-dri
  libv4l-dev libjpeg62-turbo-dev libddcutil-dev libsystemd-dev dbus-daemon util-linux
  xvfb xauth openbox xdotool x11-apps x11-utils x11-xkb-utils imagemagick
  # The sanitizer and fuzzer run-times of the default clang.
  clang "libclang-rt-dev|libclang-rt-14-dev"
  dpkg-dev man-db desktop-file-utils gnuplot-nox
  # Only for the Wayland test (tests/e2e/wayland_test.py), which is skipped without it.
  weston
)
if ((windows)); then
  packages+=(mingw-w64 g++-mingw-w64-x86-64-posix wine wine64)
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
known() {  # apt has a version of this package to install
  [[ -n $(apt-cache show --no-all-versions "$1" 2>/dev/null) ]]
}

export DEBIAN_FRONTEND=noninteractive
missing=()
for entry in "${packages[@]}"; do
  IFS='|' read -r -a choices <<<"$entry"
  for p in "${choices[@]}"; do installed "$p" && continue 2; done
  missing+=("$entry")
done
((${#missing[@]})) || exit 0

apt-get update -q
install=()
for entry in "${missing[@]}"; do
  IFS='|' read -r -a choices <<<"$entry"
  chosen=
  for p in "${choices[@]}"; do
    if known "$p"; then chosen=$p; break; fi
  done
  [[ -n $chosen ]] || { echo "deps: apt knows none of: ${choices[*]}" >&2; exit 1; }
  install+=("$chosen")
done
apt-get install -y -q --no-install-recommends "${install[@]}"
