#!/usr/bin/env bash
# Cross-builds solmira.exe with mingw-w64, on a static GLFW built from Debian's own GLFW
# source package. Usage: scripts/build-windows.sh [build-dir]
#
# The build dir holds the GLFW source (glfw/src), its build and install prefix
# (glfw/prefix) and the Windows build of Solmira (solmira/, with app/solmira.exe).
# When apt has no source entry for glfw3, the script takes the source through entries
# derived from the machine's Debian entries, in an apt configuration of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows}
jobs=${SOLMIRA_JOBS:-$(nproc)}
toolchain=$root/cmake/mingw-w64-x86_64.cmake
mkdir -p "$build/glfw"
build=$(cd "$build" && pwd)
glfw=$build/glfw
prefix=$glfw/prefix

# Writes deb-src entries for the Debian archives among the configured binary sources into
# the folder $1: the same URIs, suites, components and keys. Other archives may carry no
# sources.
derive_source_entries() {
  local deb822=$1/solmira-deb-src.sources
  local oneline=$1/solmira-deb-src.list
  local files=()
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] && files+=("$f")
  done
  if ((${#files[@]})); then
    awk 'BEGIN { RS = "" }
      {
        n = split($0, lines, "\n"); types = ""; uris = ""; enabled = "yes"; out = ""
        for (i = 1; i <= n; i++) {
          line = lines[i]
          if (line ~ /^[ \t]*#/) continue
          if (line ~ /^Types:/) { types = line; line = "Types: deb-src" }
          if (line ~ /^URIs:/) uris = line
          if (line ~ /^Enabled:/) enabled = tolower(line)
          out = out line "\n"
        }
        if (types ~ /[ \t]deb([ \t]|$)/ && uris ~ /debian/ && enabled !~ /no/) printf "%s\n", out
      }' "${files[@]}" >"$deb822"
    [[ -s $deb822 ]] || rm -f "$deb822"
  fi
  local lists=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] && lists+=("$f")
  done
  if ((${#lists[@]})); then
    sed -n '/debian/s/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' "${lists[@]}" >"$oneline"
    [[ -s $oneline ]] || rm -f "$oneline"
  fi
  if [[ ! -e $deb822 && ! -e $oneline ]]; then
    echo "build-windows: no Debian archive among the apt sources to take GLFW's source from" >&2
    exit 1
  fi
}

# Takes glfw3's source with apt-get source. When the machine's apt knows no source entry
# for it, apt runs on a configuration of this build's own instead: the derived source
# entries, and their package lists and cache in $glfw/apt. The machine's configuration
# and lists are left as they are, and no root is needed.
fetch_glfw_source() {
  local apt=()
  if ! apt-cache showsrc glfw3 2>/dev/null | grep -q '^Package: glfw3$'; then
    local private=$glfw/apt
    rm -rf "$private"
    mkdir -p "$private/sources.list.d" "$private/lists/partial" "$private/cache/archives/partial"
    derive_source_entries "$private/sources.list.d"
    apt=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$private/sources.list.d"
      -o Dir::State::Lists="$private/lists" -o Dir::Cache="$private/cache"
      -o Dir::Cache::Archives="$private/cache/archives")
    apt-get "${apt[@]}" update -q
  fi
  rm -rf "$glfw/download"
  mkdir -p "$glfw/download"
  (cd "$glfw/download" && apt-get "${apt[@]}" source -q glfw3)
  local unpacked
  unpacked=$(find "$glfw/download" -mindepth 1 -maxdepth 1 -type d -name 'glfw3-*' | head -n 1)
  [[ -n $unpacked && -f $unpacked/CMakeLists.txt ]] || {
    echo "build-windows: apt-get source glfw3 gave no source tree" >&2
    exit 1
  }
  rm -rf "$glfw/src"
  mv "$unpacked" "$glfw/src"
}

[[ -f $glfw/src/CMakeLists.txt ]] || fetch_glfw_source

# GLFW as a static library for Windows, rebuilt only when missing.
if [[ ! -f $prefix/lib/libglfw3.a ]]; then
  cmake -S "$glfw/src" -B "$glfw/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
  cmake --build "$glfw/build" -j "$jobs"
  cmake --install "$glfw/build"
fi

cmake -S "$root" -B "$build/solmira" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DSOLMIRA_PLATFORM=windows \
  -DSOLMIRA_WINDOWS_PREFIX="$prefix"
cmake --build "$build/solmira" -j "$jobs"
