#!/usr/bin/env bash
# The Debian 13 lane: on a Debian 12 machine, makes a Debian 13 ("trixie") system with
# debootstrap and, inside it, follows the README as a newcomer would: installs what
# scripts/deps.sh installs without options, builds the programs with the README's first
# command and runs it, and makes and checks the package with scripts/package.sh, with
# nothing else installed. Then it installs the test dependencies (without mingw-w64 and
# Wine), runs the native tests in the same tree, installs the .deb built on Debian 12, checks
# it as scripts/package.sh does and runs the installed program, alone and on the virtual
# devices of tests/vdev/example.json. Every step runs; the lane fails at the end if one of
# them did.
#
# Usage: scripts/debian13.sh DEB     (DEB: the solmira_*.deb of the Debian 12 lane)
# Needs root. The base system is kept as a tarball in $SOLMIRA_DEBIAN13_CACHE (default
# /var/cache/solmira) for a week, with apt's downloaded packages beside it; the system
# itself is made anew each run in $SOLMIRA_DEBIAN13_ROOT (default /var/tmp/solmira-debian13).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
heading() { echo "== Debian 13: $*"; }

# Inside the Debian 13 system: the source tree is /src, the package /root/deb, the build
# /var/tmp/solmira-build (where the tests that run a program as nobody can reach it).
if [[ ${1:-} == --inside ]]; then
  export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
  failed=()
  step() {  # name, command...: runs the step, notes it when it fails
    local name=$1 start=$SECONDS
    shift
    if "$@"; then
      echo "-- $name: passed in $((SECONDS - start)) s"
    else
      echo "-- $name: FAILED (status $?) in $((SECONDS - start)) s"
      failed+=("$name")
    fi
  }

  deps() {  # deps.sh's arguments: installs them, or ends the lane
    local start=$SECONDS
    if ! bash /src/scripts/deps.sh "$@" >>/root/deps.log 2>&1; then
      tail -40 /root/deps.log
      heading "FAILED: scripts/deps.sh $*"
      exit 1
    fi
    echo "-- $(dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii') packages installed," \
      "in $((SECONDS - start)) s (apt's output: /root/deps.log in the system)"
  }
  build=/var/tmp/solmira-build

  heading "the README's commands, with what scripts/deps.sh installs without options"
  deps
  # The first command, in a build tree outside the read-only source; the tests use the
  # same tree later.
  step "cmake -DSOLMIRA_BUILD_TESTS=OFF, cmake --build, solmira-sim -1 50" bash -ec '
    set -o pipefail
    cmake -S /src -B "$1" -G Ninja -DSOLMIRA_BUILD_TESTS=OFF >/dev/null
    cmake --build "$1" | tail -1
    "$1/app/solmira-sim" -1 50 >/dev/null' first "$build"
  # The package made, checked with lintian, installed and checked as a user would, and
  # removed again, so that the tests run on the system as the Debian 12 lane has it.
  step "scripts/package.sh (the package built here)" \
    env SOLMIRA_REMOVE_PACKAGE=1 bash /src/scripts/package.sh "$build"

  heading "test dependencies"
  deps --test --no-windows

  heading "tool and library versions"
  echo "Debian $(cat /etc/debian_version), $(uname -m)"
  gcc --version | head -1
  cmake --version | head -1
  dpkg-query -W -f='${Package} ${Version}\n' libddcutil-dev libglfw3-dev libv4l-dev \
    libgtest-dev libbenchmark-dev nlohmann-json3-dev libsystemd-dev libjpeg62-turbo-dev \
    imagemagick clang python3 lintian

  heading "native build and tests (Linux and sim programs)"
  step "native tests" env SOLMIRA_QUICK=1 bash /src/scripts/test.sh "$build"

  heading "the Debian 12 package"
  # Installed with apt-get, /usr/bin/solmira -1 50 run, and the checks of the Debian 12 lane:
  # the libraries it opens come from its dependencies, the man page, the login files.
  deb=(/root/deb/solmira_*.deb)
  step "scripts/package.sh --deb ${deb[0]##*/}" bash /src/scripts/package.sh --deb "${deb[0]}"

  heading "the installed program on virtual devices"
  vdev=$build/tests/vdev/solmira-vdev
  if [[ -x $vdev ]]; then
    journal=$(mktemp)
    step "solmira-vdev example.json -- /usr/bin/solmira -1 50" \
      "$vdev" /src/tests/vdev/example.json --journal "$journal" -- /usr/bin/solmira -1 50
    echo "-- journal:"
    cat "$journal"
    step "journal shows i2c-3 setvcp 0x10 50" grep -qx "i2c-3 setvcp 0x10 50" "$journal"
  else
    echo "-- no $vdev: the native build did not make it"
    failed+=("solmira-vdev")
  fi

  if ((${#failed[@]})); then
    heading "FAILED: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')"
    exit 1
  fi
  heading "all steps passed"
  exit 0
fi

deb=$(realpath "${1:?usage: $0 DEB}")
[[ -f $deb ]] || { echo "debian13: no package $deb" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "debian13: needs root (debootstrap, chroot)" >&2; exit 1; }
cache=${SOLMIRA_DEBIAN13_CACHE:-/var/cache/solmira}
system=${SOLMIRA_DEBIAN13_ROOT:-/var/tmp/solmira-debian13}
base=$cache/debian13-minbase.tar.gz
archives=$cache/debian13-apt-archives
start=$SECONDS

# The mirror this machine's apt takes Debian from: the first deb entry for its own
# release, in one-line or deb822 form; Debian's own address when there is none.
mirror() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk -v suite="$codename" '$1 == "deb" {
        line = $0; sub(/\[[^]]*\]/, "", line); split(line, f); if (f[3] == suite) print f[2] }'
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f $f ]] || continue
      awk -v suite="$codename" '
        function flush() { if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ")) print uri
                           types = suites = uri = "" }
        /^[[:space:]]*$/ { flush(); next }
        /^Types:/ { types = $0; sub(/^Types:[[:space:]]*/, "", types) }
        /^Suites:/ { suites = $0; sub(/^Suites:[[:space:]]*/, "", suites) }
        /^URIs:/ { uri = $2 }
        END { flush() }' "$f"
    done
    echo http://deb.debian.org/debian
  } | sed -n 1p  # reads to the end, so that no writer gets SIGPIPE
}
url=$(mirror)
heading "mirror $url"

# Nothing may be mounted under a system left by an earlier run before it is removed.
if [[ -e $system ]]; then
  if findmnt -rn -o TARGET | grep -q "^$system\(/\|$\)"; then
    echo "debian13: $system still has mounts; not removing it" >&2
    exit 1
  fi
  rm -rf --one-file-system "$system"
fi
mkdir -p "$cache" "$archives/partial" "$system"

heading "base system"
if [[ -f $base && -n $(find "$base" -mtime -7) ]]; then
  echo "-- from $base ($(date -r "$base" +%F))"
  tar -xzf "$base" -C "$system"
else
  command -v debootstrap >/dev/null || {
    apt-get -o DPkg::Lock::Timeout=600 update -q
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
      --no-install-recommends debootstrap
  }
  debootstrap --variant=minbase trixie "$system" "$url" >"$cache/debootstrap.log" 2>&1 || {
    tail -20 "$cache/debootstrap.log" >&2
    exit 1
  }
  printf 'deb %s trixie main\ndeb %s trixie-updates main\n' "$url" "$url" \
    >"$system/etc/apt/sources.list"
  # No services start inside: there is no init to own them.
  printf '#!/bin/sh\nexit 101\n' >"$system/usr/sbin/policy-rc.d"
  chmod +x "$system/usr/sbin/policy-rc.d"
  rm -f "$system"/var/cache/apt/archives/*.deb
  tar -czf "$base.new" -C "$system" . && mv "$base.new" "$base"
  echo "-- debootstrap --variant=minbase trixie, kept in $base"
fi
cp /etc/resolv.conf "$system/etc/resolv.conf"
# The system is thrown away after the run: dpkg need not sync every file it unpacks.
echo force-unsafe-io >"$system/etc/dpkg/dpkg.cfg.d/solmira-unsafe-io"
mkdir -p "$system/src" "$system/root/deb"
cp "$deb" "$system/root/deb/"
echo "-- ready after $((SECONDS - start)) s"

# The mounts live in a mount namespace of the lane's own, so they go when it ends. The
# system's root is a mount point, as solmira-vdev needs to make its own mounts private.
status=0
unshare --mount --propagation private bash -euc '
  system=$1 root=$2 archives=$3
  mount --bind "$system" "$system"
  mount -t proc proc "$system/proc"
  mount --rbind /sys "$system/sys"
  mount --rbind /dev "$system/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$system/tmp"
  mount --bind -o ro "$root" "$system/src"
  mount --bind "$archives" "$system/var/cache/apt/archives"
  exec chroot "$system" /bin/bash /src/scripts/debian13.sh --inside
' lane "$system" "$root" "$archives" </dev/null || status=$?
heading "done in $((SECONDS - start)) s, status $status"
exit "$status"
