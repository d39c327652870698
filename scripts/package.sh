#!/usr/bin/env bash
# Builds the packages and checks them as a packager and a user would: the .deb from the
# native build is checked with lintian (no error or warning allowed) and installed on this
# machine with apt-get (so that its dependencies resolve), the installed program is run, its
# man page is rendered with warnings on, the settings example is checked to be installed
# where the man page says, and the login files to be installed but not enabled. When the
# Windows tree of scripts/build-windows.sh is there, its zip is made and its contents
# checked. What it needs is what scripts/deps.sh installs without options; a tool that is
# missing is named before anything is built.
#
# Usage: scripts/package.sh [build-root]   (default: ./build, as for scripts/test.sh; the
#        Windows tree is build-root-windows/solmira)
#        scripts/package.sh --deb FILE    checks a .deb built elsewhere (another release's),
#                                         and no zip
# Needs root for apt-get. Set SOLMIRA_REMOVE_PACKAGE=1 to remove the package afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
given_deb=
if [[ ${1:-} == --deb ]]; then
  given_deb=$(realpath "${2:?usage: $0 --deb FILE}")  # apt-get takes a .deb by a path with a slash
  build=
else
  build=$(realpath -m "${1:-$root/build}")
fi
windows_tree=$build-windows/solmira
BANNER="Solmira - webcam ambient light sensor for monitor brightness"
USAGE="Solmira [ VfWDeviceNo | ( MonitorNo|MonitorName(-1=all) Brightness(0-100%) ) ]"

fail() {
  echo "package: $*" >&2
  exit 1
}

# The tools the checks run, each with the Debian package that has it; scripts/deps.sh
# installs them all. Missing ones are named together, before anything is built.
tools=(apt-get:apt dpkg-deb:dpkg ldconfig:libc-bin man:man-db groff:groff-base
       col:bsdextrautils zcat:gzip)
[[ -z $given_deb ]] && tools+=(cmake:cmake cpack:cmake file:file lintian:lintian
                               objcopy:binutils readelf:binutils)
missing=() from=()
for entry in "${tools[@]}"; do
  command -v "${entry%%:*}" >/dev/null && continue
  missing+=("${entry%%:*}")
  [[ " ${from[*]} " == *" ${entry#*:} "* ]] || from+=("${entry#*:}")
done
((${#missing[@]} == 0)) ||
  fail "${missing[*]}: not installed (Debian packages ${from[*]}; bash scripts/deps.sh installs them)"

echo "== Debian package"
if [[ -n $given_deb ]]; then
  [[ -f $given_deb ]] || fail "no package $given_deb"
  deb=$given_deb
else
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j "$(nproc)" --target solmira solmira_package_files
  rm -f "$build"/solmira_*.deb
  (cd "$build" && cpack -G DEB)
  debs=("$build"/solmira_*.deb)
  [[ -f ${debs[0]} && ${#debs[@]} == 1 ]] || fail "cpack made no single solmira_*.deb in $build"
  deb=${debs[0]}
  # The package holds the program stripped; its symbols stay beside it, matched to it by
  # the build ID (gdb finds them as /usr/lib/debug/.build-id/xx/yyyy.debug).
  objcopy --only-keep-debug "$build/app/solmira" "$build/solmira.debug"
  build_id() { readelf -n "$1" 2>/dev/null | awk '/Build ID:/ { print $3 }'; }
  unpacked=$(mktemp -d)
  dpkg-deb -x "$deb" "$unpacked"
  packaged_id=$(build_id "$unpacked/usr/bin/solmira")
  rm -rf "$unpacked"
  [[ -n $packaged_id && $packaged_id == "$(build_id "$build/solmira.debug")" ]] ||
    fail "the symbols in $build/solmira.debug are not those of the packaged program"
  echo "-- symbols: $build/solmira.debug (build ID $packaged_id)"
  echo "-- lintian $(basename "$deb")"
  # lintian's status is 1 for an error or a warning, 2 when it could not check the package.
  status=0
  lintian --fail-on error,warning "$deb" 2> >(grep -v "running with root privileges" >&2) ||
    status=$?
  ((status != 1)) || fail "lintian reports errors or warnings on $(basename "$deb")"
  ((status == 0)) || fail "lintian could not check $(basename "$deb") (status $status)"
fi
echo "-- $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"

export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 install -y -q --reinstall "$deb" >/dev/null
[[ $(dpkg-query -W -f='${Status}' solmira) == "install ok installed" ]] ||
  fail "solmira is not installed after apt-get install"

echo "-- /usr/bin/solmira -1 50"
[[ -x /usr/bin/solmira ]] || fail "/usr/bin/solmira is not installed"
status=0
out=$(/usr/bin/solmira -1 50 2>&1 </dev/null) || status=$?
printf '%s\n' "$out"
((status == 0)) || fail "/usr/bin/solmira -1 50 exited with $status"
grep -qxF "$BANNER" <<<"$out" || fail "no banner from /usr/bin/solmira"
grep -qxF "$USAGE" <<<"$out" || fail "no usage line from /usr/bin/solmira"
# The libraries it opens at run time, which dpkg-shlibdeps cannot see, must come from
# packages the .deb depends on, as an entry or as one of an entry's alternatives. Of
# libddcutil it takes either major version (5 first), so one of them must be there.
depends=$(dpkg-deb -f "$deb" Depends)
for sonames in "libddcutil.so.5 libddcutil.so.4" libv4l2.so.0 libglfw.so.3 libGL.so.1 libGLU.so.1; do
  path=
  for soname in $sonames; do
    # awk reads to the end: leaving early would break ldconfig's pipe and fail the pipeline.
    path=$(ldconfig -p | awk -v so="$soname" '$1 == so && /x86-64/ && !found { print $NF; found = 1 }')
    [[ -n $path ]] && break
  done
  [[ -n $path ]] || fail "none of $sonames is installed"
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null) ||
    fail "no package owns $path"
  owner=${owner%%:*}
  grep -qE "(^|, |\| )$owner( |,|$)" <<<"$depends" ||
    fail "$soname comes from $owner, not a dependency"
done

echo "-- man solmira"
page=$(man -w solmira) || fail "man finds no page for solmira (is /usr/share/man excluded from dpkg?)"
[[ $page == /usr/share/man/man1/solmira.1* ]] || fail "man solmira gives $page, not the installed page"
warnings=$( { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >/dev/null; } 2>&1)
[[ -z $warnings ]] || fail "man --warnings on $page: $warnings"
# groff's full set of warnings, on the text as installed.
if [[ $page == *.gz ]]; then text=$(zcat "$page"); else text=$(cat "$page"); fi
warnings=$( { groff -ww -man -Tutf8 -z <<<"$text"; } 2>&1)
[[ -z $warnings ]] || fail "groff -ww on $page: $warnings"
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS"; do
  grep -qx "$section" <<<"$rendered" || fail "man solmira has no $section section"
done

echo "-- settings example"
example=/usr/share/doc/solmira/examples/solmira.toml.example
[[ -f $example ]] || fail "$example is not installed"
cmp -s "$example" "$root/docs/solmira.toml.example" ||
  fail "$example is not docs/solmira.toml.example of this tree"
grep -qF "$example" <<<"$rendered" || fail "man solmira does not name $example"

echo "-- login files: installed, not enabled"
unit=/usr/lib/systemd/user/solmira.service
autostart=/usr/share/solmira/solmira-autostart.desktop
[[ -f $unit ]] || fail "$unit is not installed"
[[ -f $autostart ]] || fail "$autostart is not installed"
grep -qx "ExecStart=/usr/bin/solmira" "$unit" || fail "$unit does not start /usr/bin/solmira"
if command -v systemd-analyze >/dev/null; then
  # The user manager's verifier needs a runtime directory, also where no systemd runs.
  runtime=$(mktemp -d)
  out=$(cd "$runtime" && XDG_RUNTIME_DIR=$runtime systemd-analyze --user --man=no verify "$unit" 2>&1) ||
    fail "systemd-analyze --user verify $unit: $out"
  rm -rf "$runtime"
  [[ -z $out ]] || fail "systemd-analyze --user verify $unit: $out"
else
  echo "-- not verified: systemd-analyze is not installed (Debian package systemd)"
fi
for wants in /etc/systemd/user/*.wants /usr/lib/systemd/user/*.wants; do
  [[ -e $wants/solmira.service ]] && fail "solmira.service is enabled: $wants/solmira.service"
done
if command -v systemctl >/dev/null; then
  state=$(systemctl --global is-enabled solmira.service 2>/dev/null || true)
  [[ $state == disabled ]] || fail "systemctl --global is-enabled solmira.service: '$state'"
fi
[[ -e /etc/xdg/autostart/solmira-autostart.desktop || -e /etc/xdg/autostart/solmira.desktop ]] &&
  fail "the autostart file is enabled system-wide in /etc/xdg/autostart"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$autostart" || fail "$autostart is not a valid desktop entry"
else
  echo "-- not validated: desktop-file-validate is not installed (Debian package desktop-file-utils)"
fi
echo "-- installed:"
dpkg-query -L solmira | while read -r path; do
  if [[ -f $path ]]; then echo "   $path"; fi
done


echo "== Windows zip"
if [[ -n $given_deb ]]; then
  echo "-- skipped: checking a given .deb"
elif [[ ! -f $windows_tree/CMakeCache.txt ]]; then
  echo "-- skipped: no Windows tree at $windows_tree (scripts/build-windows.sh makes it)"
elif [[ ! -f $root/packaging/README-windows.txt ]]; then
  echo "-- skipped: packaging/README-windows.txt, the zip's text for Windows users, is missing"
else
  cmake --build "$windows_tree" -j "$(nproc)" --target solmira
  rm -f "$windows_tree"/solmira-*.zip
  (cd "$windows_tree" && cpack -G ZIP)
  zips=("$windows_tree"/solmira-*.zip)
  [[ -f ${zips[0]} && ${#zips[@]} == 1 ]] || fail "cpack made no single solmira-*.zip"
  listing=$(python3 -m zipfile -l "${zips[0]}")
  printf '%s\n' "$listing"
  for name in solmira.exe README-windows.txt LICENSE solmira.toml.example; do
    grep -qE "^$name[[:space:]]" <<<"$listing" || fail "$(basename "${zips[0]}") holds no $name"
  done
fi

if [[ ${SOLMIRA_REMOVE_PACKAGE:-0} == 1 ]]; then
  echo "== removing the package"
  apt-get -o DPkg::Lock::Timeout=600 remove -y -q solmira >/dev/null
fi
echo "== packages built and checked"
