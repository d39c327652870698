#!/usr/bin/env bash
# The login files as systemd and the desktop read them: the user unit passes
# systemd-analyze verify without a word (it runs the built program in place of
# /usr/bin/solmira), and the autostart entry passes desktop-file-validate.
# Usage: login_files_test.sh SOURCE-DIR PROGRAM
set -euo pipefail
source=$1 program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

sed "s|^ExecStart=/usr/bin/solmira\$|ExecStart=$program|" "$source/packaging/solmira.service" \
  >"$work/solmira.service"
grep -qx "ExecStart=$program" "$work/solmira.service" || {
  echo "FAIL: solmira.service has no ExecStart=/usr/bin/solmira line"
  status=1
}
# The user manager's verifier needs a runtime directory, also where no systemd runs.
mkdir -m 700 "$work/runtime"
if out=$(cd "$work" && XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user --man=no \
  verify "$work/solmira.service" 2>&1) && [[ -z $out ]]; then
  echo "ok: systemd-analyze --user verify solmira.service"
else
  echo "FAIL: systemd-analyze --user verify solmira.service:"
  echo "$out"
  status=1
fi

if out=$(desktop-file-validate "$source/packaging/solmira-autostart.desktop" 2>&1) &&
  [[ -z $out ]]; then
  echo "ok: desktop-file-validate solmira-autostart.desktop"
else
  echo "FAIL: desktop-file-validate solmira-autostart.desktop:"
  echo "$out"
  status=1
fi
exit "$status"
