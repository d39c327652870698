#!/usr/bin/env bash
# Prints the figures the README gives about building and packaging, measured on this
# machine now, one line each, with the date and the machine they were measured on.
#
# Usage: scripts/measure-readme.sh [deps] [build] [deb] [exe]   (default: all four)
#   deps    what scripts/deps.sh installs on fresh minimal Debian 12 and 13 systems
#           (debootstrap --variant=minbase, kept as tarballs in $SOLMIRA_DEBIAN13_CACHE,
#           default /var/cache/solmira): packages, download and disk space of the default
#           part, and what --test and --test --no-windows add. Needs root and the network;
#           nothing is installed, apt only says what it would do.
#   build   the README's first command's build (configured without the tests) from a clean
#           tree, build-measure/, on the cores of $SOLMIRA_MEASURE_CORES (default 2,3),
#           $SOLMIRA_MEASURE_RUNS times (default 3): each time and the median, its steps and
#           the programs it links
#   deb     the .deb cpack makes in that tree: its size and installed size
#   exe     the zip of the Windows tree (build-windows/solmira, made by
#           scripts/build-windows.sh when it is not there; needs mingw-w64): solmira.exe's
#           size unpacked, and the zip's
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=${SOLMIRA_MEASURE_CORES:-2,3}
runs=${SOLMIRA_MEASURE_RUNS:-3}
cache=${SOLMIRA_DEBIAN13_CACHE:-/var/cache/solmira}
parts=("$@")
((${#parts[@]})) || parts=(deps build deb exe)
for part in "${parts[@]}"; do
  [[ $part =~ ^(deps|build|deb|exe)$ ]] || { echo "usage: $0 [deps] [build] [deb] [exe]" >&2; exit 2; }
done
wants() { [[ " ${parts[*]} " == *" $1 "* ]]; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
size() {  # bytes, as the README gives a size: "2.54 GB", "167 MB", "1.45 MB", "670 kB"
  awk -v b="$1" 'BEGIN {
    if (b >= 1e9) printf "%.2f GB", b / 1e9
    else if (b >= 1e7) printf "%.0f MB", b / 1e6
    else if (b >= 1e6) printf "%.2f MB", b / 1e6
    else printf "%.0f kB", b / 1e3 }'
}

echo "measured $(date -u '+%F %H:%M UTC') on $(. /etc/os-release && echo "$PRETTY_NAME")," \
  "$(getconf _NPROCESSORS_ONLN) CPUs ($(lscpu | sed -n 's/^Model name: *//p' | head -1))," \
  "load average $(load)"

# --- deps -------------------------------------------------------------------------------
# apt's summary of an install it was told not to do: "packages download-bytes disk-bytes",
# from apt 2's lines (Debian 12) or apt 3's summary (Debian 13).
apt_summary() {
  python3 -c '
import re, sys
text = sys.stdin.read()
units = {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9}
def size(patterns):
    for p in patterns:
        m = re.search(p + r"\s*([\d.,]+) ([kMG]?B)", text)
        if m:
            return float(m.group(1).replace(",", "")) * units[m.group(2)]
    sys.exit("no size in apt output:\n" + text)
count = re.search(r"(\d+) newly installed|Installing: (\d+)", text)
if not count:
    sys.exit("no package count in apt output:\n" + text)
print(int(count.group(1) or count.group(2)),
      int(size([r"Need to get (?:[\d.,]+ [kMG]?B/)?", r"Download size:"])),
      int(size([r"After this operation,", r"Space needed:"])))'
}

# A fresh minimal system of the release, from its tarball (made once with debootstrap).
minbase() {  # codename, tarball
  local codename=$1 tarball=$2 url=http://deb.debian.org/debian tmp
  [[ -f $tarball ]] && return 0
  command -v debootstrap >/dev/null || { echo "measure: debootstrap is not installed" >&2; exit 1; }
  tmp=$(mktemp -d /var/tmp/solmira-measure.XXXXXX)
  debootstrap --variant=minbase "$codename" "$tmp" "$url" >"$tmp.log" 2>&1 || {
    tail -20 "$tmp.log" >&2
    exit 1
  }
  printf 'deb %s %s main\ndeb %s %s-updates main\n' "$url" "$codename" "$url" "$codename" \
    >"$tmp/etc/apt/sources.list"
  printf '#!/bin/sh\nexit 101\n' >"$tmp/usr/sbin/policy-rc.d"
  chmod +x "$tmp/usr/sbin/policy-rc.d"
  rm -f "$tmp"/var/cache/apt/archives/*.deb "$tmp.log"
  mkdir -p "$(dirname "$tarball")"
  tar -czf "$tarball.new" -C "$tmp" . && mv "$tarball.new" "$tarball"
  rm -rf --one-file-system "$tmp"
}

measure_deps() {  # release number, codename
  local release=$1 codename=$2 tarball system out
  tarball=$cache/debian$release-minbase.tar.gz
  minbase "$codename" "$tarball"
  system=$(mktemp -d /var/tmp/solmira-measure.XXXXXX)
  tar -xzf "$tarball" -C "$system"
  cp /etc/resolv.conf "$system/etc/resolv.conf"
  mkdir -p "$system/src"
  # Each part's packages as deps.sh lists them, and apt's summary of installing them.
  cat >"$system/root/measure.sh" <<'INSIDE'
set -eu
apt-get update -q >/dev/null
for part in "" "--test --no-windows" "--test"; do
  echo "== $part"
  # shellcheck disable=SC2046,SC2086  # the parts' words and the packages, one word each
  apt-get install --assume-no --no-install-recommends $(bash /src/scripts/deps.sh --list $part) 2>&1 || true
done
INSIDE
  out=$(unshare --mount --propagation private bash -euc '
    system=$1 root=$2
    mount -t proc proc "$system/proc"
    mount --bind -o ro "$root" "$system/src"
    exec chroot "$system" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive bash /root/measure.sh
  ' measure "$system" "$root")
  rm -rf --one-file-system "$system"
  local default none all
  default=$(awk '/^== $/ { on = 1; next } /^== / { on = 0 } on' <<<"$out" | apt_summary)
  none=$(awk '/^== --test --no-windows$/ { on = 1; next } /^== / { on = 0 } on' <<<"$out" | apt_summary)
  all=$(awk '/^== --test$/ { on = 1; next } /^== / { on = 0 } on' <<<"$out" | apt_summary)
  read -r n d s <<<"$default"
  echo "Debian $release, scripts/deps.sh: $n packages, $(size "$d") to download, $(size "$s") on disk"
  local label sums
  for label in "--test" "--test --no-windows"; do
    [[ $label == --test ]] && sums=$all || sums=$none
    read -r n2 d2 s2 <<<"$sums"
    echo "Debian $release, scripts/deps.sh $label adds: $((n2 - n)) packages," \
      "$(size $((d2 - d))) to download, $(size $((s2 - s))) on disk"
  done
}

if wants deps; then
  [[ $(id -u) == 0 ]] || { echo "measure: deps needs root (debootstrap, chroot)" >&2; exit 1; }
  measure_deps 12 bookworm
  measure_deps 13 trixie
fi

# --- build, deb -------------------------------------------------------------------------
tree=$root/build-measure
if wants build || wants deb; then
  if wants build || [[ ! -f $tree/CMakeCache.txt ]]; then
    times=() n=1
    wants build && n=$runs
    for ((i = 1; i <= n; i++)); do
      rm -rf "$tree"
      before=$(load)
      start=$(date +%s.%N)
      taskset -c "$cores" cmake -S "$root" -B "$tree" -G Ninja -DSOLMIRA_BUILD_TESTS=OFF >/dev/null
      configured=$(date +%s.%N)
      taskset -c "$cores" cmake --build "$tree" >"$tree/measure-build.log"
      built=$(date +%s.%N)
      time=$(awk -v a="$configured" -v b="$built" 'BEGIN { printf "%.1f", b - a }')
      times+=("$time")
      wants build && echo "build run $i on cores $cores: configure" \
        "$(awk -v a="$start" -v b="$configured" 'BEGIN { printf "%.1f", b - a }') s," \
        "build $time s (load average before: $before)"
    done
    if wants build; then
      median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')
      echo "build on cores $cores: median $median s of ${#times[@]}" \
        "($(printf '%s\n' "${times[@]}" | sort -n | tr '\n' ' ' | sed 's/ $//'))"
      echo "build steps: $(sed -n 's/^\[[0-9]*\/\([0-9]*\)\].*/\1/p' "$tree/measure-build.log" | tail -1)," \
        "programs linked: $(ninja -C "$tree" -t targets all |
          awk -F: '/EXECUTABLE_LINKER/ { print $1 }' | sort | tr '\n' ' ' | sed 's/ $//')"
    fi
  fi
fi
if wants deb; then
  rm -f "$tree"/solmira_*.deb
  (cd "$tree" && cpack -G DEB >/dev/null 2> >(grep -v "Generating dependency list" >&2))
  deb=$(ls "$tree"/solmira_*.deb)
  echo "$(basename "$deb"): $(size "$(stat -c %s "$deb")"), installed" \
    "$(dpkg-deb -f "$deb" Installed-Size) kB"
fi

# --- exe --------------------------------------------------------------------------------
if wants exe; then
  windows=$root/build-windows
  if [[ ! -f $windows/solmira/CMakeCache.txt ]]; then
    command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
      { echo "measure: mingw-w64 is not installed (scripts/deps.sh --test installs it)" >&2; exit 1; }
    bash "$root/scripts/build-windows.sh" "$windows" >/dev/null
  fi
  cmake --build "$windows/solmira" --target solmira >/dev/null
  rm -f "$windows"/solmira/solmira-*.zip
  (cd "$windows/solmira" && cpack -G ZIP >/dev/null)
  zip=$(ls "$windows"/solmira/solmira-*.zip)
  exe=$(python3 -c 'import sys, zipfile
print(zipfile.ZipFile(sys.argv[1]).getinfo("solmira.exe").file_size)' "$zip")
  echo "solmira.exe in $(basename "$zip"): $(size "$exe") unpacked; the zip $(size "$(stat -c %s "$zip")")"
fi
