#!/usr/bin/env bash
# The main job: boots the TPM PEI module on the simulated platform against a
# real TPM 2.0 engine and reports what happened. All arguments go to the
# tool (see ./run.sh --help). `./run.sh report` prints the footprint, stack
# and cost report instead; `./run.sh qemu [options]` boots the module in QEMU
# (./run.sh qemu --help).
#
# Set-up (packages, configure, build) is done here when needed; its messages
# go to standard error, so `./run.sh --json` prints only the document.
set -euo pipefail
cd "$(dirname "$0")"

# The report checks its options before it installs or builds anything.
if [ "${1:-}" = "report" ]; then
  shift
  exec ./scripts/report.sh "$@"
fi

./scripts/install-deps.sh
if [ ! -f build/host/build.ninja ]; then
  cmake --preset host >&2
fi

if [ "${1:-}" = "qemu" ]; then
  shift
  cmake --build build/host --target board_image >&2
  exec python3 scripts/qemu_run.py --flash build/host/board/flash.bin "$@"
fi

cmake --build build/host --target tpmpei-run >&2
exec build/host/tools/tpmpei-run "$@"
