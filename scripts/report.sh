#!/usr/bin/env bash
# The module's costs: flash footprint per subsystem, worst-case stack of the
# two entry points, and (from the host build) register traffic, virtual
# lockdown time and host throughput per lockdown scenario.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== flash footprint (firmware build, -Os)"
cmake --preset firmware >/dev/null
cmake --build build/firmware >&2
image=$(ls build/host/board/*.efi 2>/dev/null | head -1 || true)
python3 scripts/size_report.py build/firmware ${image:+"$image"}
echo
echo "== stack (gcc call graph with frame sizes, firmware build)"
python3 scripts/stack_report.py build/firmware
if [ -x build/host/tools/tpmpei-report ]; then
  echo
  build/host/tools/tpmpei-report "$@"
fi
