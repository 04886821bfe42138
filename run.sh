#!/usr/bin/env bash
# The main job: boots the TPM PEI module on the simulated platform against a
# real TPM 2.0 engine and reports what happened. All arguments go to the
# tool (see ./run.sh --help). `./run.sh report` prints the footprint, stack
# and cost report instead; `./run.sh qemu [options]` boots the module in QEMU
# (./run.sh qemu --help); `./run.sh behaviours [options]` prints the table of
# what real TPM behaviours do to the lockdown (./run.sh behaviours --help).
#
# Set-up (packages, configure, build) is done here when needed; its messages
# go to standard error, so `./run.sh --json` prints only the document. The
# tool runs in the caller's directory, so relative paths in its options
# (--timeline, --tpm-state, unix: sockets) are the caller's.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"

# The report checks its options before it installs or builds anything.
if [ "${1:-}" = "report" ]; then
  shift
  exec "$root/scripts/report.sh" "$@"
fi

"$root/scripts/install-deps.sh"
if [ ! -f "$root/build/host/build.ninja" ]; then
  (cd "$root" && cmake --preset host) >&2
fi

if [ "${1:-}" = "behaviours" ]; then
  shift
  cmake --build "$root/build/host" --target tpmpei-behaviours >&2
  exec "$root/build/host/behaviours/tpmpei-behaviours" "$@"
fi

if [ "${1:-}" = "qemu" ]; then
  shift
  cmake --build "$root/build/host" --target board_image >&2
  exec python3 "$root/scripts/qemu_run.py" --flash "$root/build/host/board/flash.bin" "$@"
fi

cmake --build "$root/build/host" --target tpmpei-run >&2
exec "$root/build/host/tools/tpmpei-run" "$@"
