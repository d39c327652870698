#!/usr/bin/env bash
# Installs what building and testing Solmira needs, from Debian's packages.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  libglfw3-dev libglu1-mesa-dev libgl-dev libgl1-mesa-dri
  libv4l-dev libjpeg62-turbo-dev libddcutil-dev libsystemd-dev dbus-daemon util-linux
  xvfb xauth openbox xdotool x11-apps x11-utils x11-xkb-utils imagemagick
  clang libclang-rt-14-dev
  mingw-w64 g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev
  man-db desktop-file-utils gnuplot-nox
  # Only for the Wayland test (tests/e2e/wayland_test.py), which is skipped without it.
  weston
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
