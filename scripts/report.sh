#!/usr/bin/env bash
# The module's costs: flash footprint per subsystem and worst-case stack of
# the two entry points (firmware build, -Os), then, from the host build,
# register traffic, virtual lockdown time, the worst-case time the module
# can hold the boot, painted stack depth and host throughput per lockdown
# scenario (tools: report/). See --help.
#
# Build directories: TPMPEI_FIRMWARE_BUILD (default build/firmware) and
# TPMPEI_HOST_BUILD (default build/host).
set -euo pipefail

usage() {
  cat <<'EOF'
usage: ./run.sh report [--no-benchmark] [--benchmark_OPTION=VALUE ...]

Builds the firmware and host presets as needed, then prints the module's costs, each
figure beside the target it is judged by (a missed target does not fail the report):
flash footprint, stack (the firmware's call graph; the painted host figure for
comparison), register traffic and virtual time per lockdown scenario, the worst-case
time the module can hold the boot per hardware and boot mode, and host throughput.

  --no-benchmark        leave out the host throughput benchmark
  --benchmark_...       Google Benchmark's options, passed through, e.g.
                        --benchmark_repetitions=9 (default 5, interleaved),
                        --benchmark_min_time=0.5 (default 0.2), --benchmark_filter=lockdown,
                        --benchmark_color=true (default: colour only on a terminal)
  --help                this text

Environment: TPMPEI_FIRMWARE_BUILD, TPMPEI_HOST_BUILD (default build/firmware,
build/host). Exit status: 0 once the report is printed, 2 for a bad option, 1 when
a build fails.
EOF
}

# Options are checked before anything is built.
benchmark=1
benchmark_options=0
for arg in "$@"; do
  case "$arg" in
    --help | -h)
      usage
      exit 0
      ;;
    --no-benchmark) benchmark=0 ;;
    --benchmark_*) benchmark_options=1 ;;
    *)
      echo "run.sh report: unknown option '$arg' (see ./run.sh report --help)" >&2
      exit 2
      ;;
  esac
done
if [ "$benchmark" = 0 ] && [ "$benchmark_options" = 1 ]; then
  echo "run.sh report: Google Benchmark options have no effect with --no-benchmark" >&2
  exit 2
fi

cd "$(dirname "$0")/.."
firmware=${TPMPEI_FIRMWARE_BUILD:-build/firmware}
host=${TPMPEI_HOST_BUILD:-build/host}

./scripts/install-deps.sh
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
