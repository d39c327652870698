#!/usr/bin/env bash
# Installs what Solmira needs from Debian's packages (Debian 12 and 13), in parts.
#
# Usage: scripts/deps.sh [--test] [--no-windows]
#   (none)         what building, running and packaging need: the compilers, CMake and the
#                  libraries' development files (configure with -DSOLMIRA_BUILD_TESTS=OFF),
#                  file for cpack -G DEB, and lintian and man-db for scripts/package.sh
#   --test         adds what the tests need: GoogleTest, an X server and window manager,
#                  Weston, ImageMagick, clang's sanitizers and fuzzer, systemd's
#                  unit checker, V4L2's and I2C's own tools and edid-decode, and
#                  mingw-w64 and Wine for the Windows build and its tests
#   --no-windows   with --test, leaves out mingw-w64 and Wine: only the native build and
#                  its tests then run
#   --list         prints the packages of the parts chosen, one a line, as apt knows them
#                  (installed or not), and installs nothing
#
# An entry "a|b" takes the first of its packages that apt knows, so that a package renamed
# between releases is found by what the archive holds, not by the release's name.
set -euo pipefail
test=0 windows=1 list=0
for arg in "$@"; do
  case $arg in
    --test) test=1 ;;
    --no-windows) windows=0 ;;
    --list) list=1 ;;
    *) echo "usage: $0 [--test] [--no-windows] [--list]" >&2; exit 2 ;;
  esac
done

# Building and running: the programs, the window (GLFW, OpenGL, GLU, Mesa's drivers), the
# monitors (libddcutil, logind through libsystemd), the camera (libv4l2), the sim scenarios
# and the settings file. Packaging: file, which cpack's .deb generator runs, and lintian
# and man-db, which scripts/package.sh checks the package and its man page with.
build=(
  build-essential cmake ninja-build pkg-config
  libglfw3-dev libglu1-mesa-dev libgl-dev libgl1-mesa-dri
  libv4l-dev libddcutil-dev libsystemd-dev
  nlohmann-json3-dev libtomlplusplus-dev
  file lintian man-db
)
# The tests: unit tests and benchmarks, the virtual devices, the X and Wayland tests,
# the sanitizer and fuzzer run-times of the default clang, the login files' checkers.
tests=(
  python3 libgtest-dev libgmock-dev libbenchmark-dev libjpeg62-turbo-dev
  dbus-daemon util-linux
  xvfb xauth openbox xdotool x11-apps x11-utils x11-xkb-utils imagemagick
  clang "libclang-rt-dev|libclang-rt-14-dev"
  dpkg-dev desktop-file-utils gnuplot-nox systemd
  # Clients written by others that the virtual devices are held against.
  v4l-utils i2c-tools edid-decode
  # Only for the Wayland test (tests/e2e/wayland_test.py), which is skipped without it.
  weston
)
windows_tests=(mingw-w64 g++-mingw-w64-x86-64-posix wine wine64)

packages=("${build[@]}")
if ((test)); then
  packages+=("${tests[@]}")
  ((windows)) && packages+=("${windows_tests[@]}")
fi

known() {  # apt has a version of this package to install
  [[ -n $(apt-cache show --no-all-versions "$1" 2>/dev/null) ]]
}
chosen() {  # entry: the first of its packages that apt knows
  local choices p
  IFS='|' read -r -a choices <<<"$1"
  for p in "${choices[@]}"; do
    if known "$p"; then echo "$p"; return 0; fi
  done
  echo "deps: apt knows none of: ${choices[*]}" >&2
  return 1
}

if ((list)); then
  for entry in "${packages[@]}"; do chosen "$entry"; done
  exit 0
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

export DEBIAN_FRONTEND=noninteractive
missing=()
for entry in "${packages[@]}"; do
  IFS='|' read -r -a choices <<<"$entry"
  for p in "${choices[@]}"; do installed "$p" && continue 2; done
  missing+=("$entry")
done
((${#missing[@]})) || exit 0

# Another apt or dpkg run on the machine (a second CI run, say) is waited for.
lock=(-o DPkg::Lock::Timeout=600)
apt-get "${lock[@]}" update -q
install=()
for entry in "${missing[@]}"; do
  install+=("$(chosen "$entry")")
done
apt-get "${lock[@]}" install -y -q --no-install-recommends "${install[@]}"
