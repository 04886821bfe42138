#!/usr/bin/env bash
# The module's costs: flash footprint per subsystem and worst-case stack of
# the two entry points (firmware build, -Os), then, from the host build,
# register traffic, virtual lockdown time, painted stack depth and host
# throughput per lockdown scenario (tools: report/). Arguments go to
# tpmpei-report (e.g. --no-benchmark, --benchmark_min_time=0.2).
#
# Build directories: TPMPEI_FIRMWARE_BUILD (default build/firmware) and
# TPMPEI_HOST_BUILD (default build/host).
set -euo pipefail
cd "$(dirname "$0")/.."
firmware=${TPMPEI_FIRMWARE_BUILD:-build/firmware}
host=${TPMPEI_HOST_BUILD:-build/host}

cmake --preset firmware -B "$firmware" >&2
cmake --build "$firmware" >&2
[ -f "$host/build.ninja" ] || cmake --preset host -B "$host" >&2
cmake --build "$host" --target tpmpei-report board_image >&2

echo "== flash footprint (firmware build, -Os)"
image=$(ls "$host"/board/module.efi 2>/dev/null || true)
python3 scripts/size_report.py "$firmware" ${image:+"$image"}
echo
echo "== stack (gcc call graph with frame sizes, firmware build)"
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
python3 scripts/stack_report.py "$firmware" --figures "$figures"
echo
"$host"/report/tpmpei-report --static-stack "$figures" "$@"
