#!/usr/bin/env bash
# Builds and tests the sim program on the null window with GLFW, OpenGL and GLU out of
# sight: in a private mount namespace their headers, pkg-config files, CMake package and
# libraries are hidden, so the build proves it needs none of them. Needs root (unshare -m).
#
# Usage: scripts/test-null-window.sh build-dir
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: test-null-window.sh build-dir}
# Absolute: the tests run in folders of their own and find their scratch folder by it.
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=$(nproc)

if [[ ${SOLMIRA_GRAPHICS_HIDDEN:-} != 1 ]]; then
  SOLMIRA_GRAPHICS_HIDDEN=1 exec unshare -m bash "$0" "$build"
fi

lib=/usr/lib/$(gcc -print-multiarch)
empty=$(mktemp -d)
pc=$(mktemp -d)
trap 'rm -rf "$empty" "$pc"' EXIT
mount --make-rprivate /
for dir in /usr/include/{GL,GLFW,EGL,GLES,GLES2,GLES3,KHR} "$lib/cmake/glfw3"; do
  if [[ -d $dir ]]; then mount --bind "$empty" "$dir"; fi
done
cp -a "$lib/pkgconfig/." "$pc"
rm -f "$pc"/{gl,glu,glut,glx,egl,opengl,glesv1_cm,glesv2,libglvnd,glfw3}.pc
mount --bind "$pc" "$lib/pkgconfig"
# Every name of the libraries, the development links included, reads as an empty file.
for file in "$lib"/lib{GL,GLU,GLX,OpenGL,EGL,GLES,glfw}*.{so,so.*,a}; do
  if [[ -e $file ]]; then mount --bind /dev/null "$file"; fi
done
if [[ -e /usr/include/GL/gl.h || -e /usr/include/GLFW/glfw3.h ]] ||
  pkg-config --exists glfw3 || pkg-config --exists gl || pkg-config --exists glu; then
  echo "test-null-window: the graphics libraries are still in sight" >&2
  exit 1
fi

# --fresh: nothing found in an earlier configure of the same tree counts.
# Optimised less and with line tables only (this tree only runs tests), without the
# measurements, which the native tree builds.
cmake --fresh -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DSOLMIRA_PLATFORM=sim -DSOLMIRA_WINDOW=null -DSOLMIRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
mkdir -p "$build/test-tmp"
TEST_TMPDIR="$build/test-tmp/" ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
