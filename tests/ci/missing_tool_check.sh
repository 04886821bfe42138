#!/usr/bin/env bash
# Configures the project twice with QEMU set to a path where there is none:
# under CI=true the configuration must fail and name qemu-system-i386;
# without CI it must succeed with one "skipped:" line saying the QEMU boot
# tests are left out.
# Usage: missing_tool_check.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cd "$src"

configure() {  # configure NAME [env...]: status of the configuration, log in WORK/NAME.log
  local name=$1
  shift
  env "$@" cmake --preset host -B "$work/$name" -DTPMPEI_QEMU=/nonexistent/qemu-system-i386 >"$work/$name.log" 2>&1
}

status=0
if configure ci CI=true; then
  echo "error: the configuration under CI=true passed without QEMU" >&2
  status=1
elif ! tr -s ' \n' '  ' <"$work/ci.log" |  # cmake wraps the message
  grep -q "CI=true and the QEMU boot tests cannot be built or run: missing qemu-system-i386"; then
  echo "error: the configuration under CI=true failed, but not for the missing QEMU:" >&2
  cat "$work/ci.log" >&2
  status=1
fi

if ! configure local -u CI; then
  echo "error: the configuration without CI failed:" >&2
  cat "$work/local.log" >&2
  status=1
elif [ "$(grep -c '^skipped: ' "$work/local.log")" != 1 ] ||
  ! grep -qx "skipped: the QEMU boot tests (missing qemu-system-i386)" "$work/local.log"; then
  echo "error: without CI, expected one line saying the QEMU boot tests are skipped:" >&2
  grep -n "skipped" "$work/local.log" >&2 || true
  status=1
fi

rm -rf "$work"
[ $status -eq 0 ] && echo "a missing QEMU fails under CI=true and is skipped with one line otherwise"
exit $status
