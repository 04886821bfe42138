#!/usr/bin/env bash
# The module's costs: flash footprint per subsystem and worst-case stack of
# the two entry points (firmware build, -Os), then, from the host build,
# register traffic, virtual lockdown time, the worst-case time the module
# can hold the boot, painted stack depth and host throughput per lockdown
# scenario (tools: costs/). See --help.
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

refuse() {
  echo "run.sh report: $1" >&2
  exit 2
}

# Google Benchmark's options (libbenchmark 1.7), each with the values it
# takes: checked here, before anything is built, rather than by the
# library after the first half of the report.
check_benchmark_option() {
  local name=${1%%=*} value=
  [[ $1 == *=* ]] && value=${1#*=}
  local flag='^(true|false|yes|no|1|0)$'
  case "$name" in
    --benchmark_repetitions)
      [[ $value =~ ^[0-9]+$ ]] && [ "$((10#$value))" -ge 1 ] || refuse "$name takes a whole number of at least 1, not '$value'"
      ;;
    --benchmark_min_time)
      [[ $value =~ ^([0-9]+(\.[0-9]*)?|\.[0-9]+)$ && $value =~ [1-9] ]] ||
        refuse "$name takes a number of seconds above 0, not '$value'"
      ;;
    --benchmark_min_warmup_time)
      [[ $value =~ ^([0-9]+(\.[0-9]*)?|\.[0-9]+)$ ]] || refuse "$name takes a number of seconds, not '$value'"
      ;;
    --benchmark_color)
      [[ $value =~ ^(true|false|yes|no|1|0|auto)$ ]] || refuse "$name takes true, false or auto, not '$value'"
      ;;
    --benchmark_enable_random_interleaving | --benchmark_report_aggregates_only | \
      --benchmark_display_aggregates_only | --benchmark_counters_tabular | --benchmark_list_tests)
      [ -z "$value" ] && [[ $1 != *=* ]] && return 0
      [[ $value =~ $flag ]] || refuse "$name takes true or false, not '$value'"
      ;;
    --benchmark_format | --benchmark_out_format)
      [[ $value =~ ^(console|json|csv)$ ]] || refuse "$name takes console, json or csv, not '$value'"
      ;;
    --benchmark_time_unit)
      [[ $value =~ ^(ns|us|ms|s)$ ]] || refuse "$name takes ns, us, ms or s, not '$value'"
      ;;
    --benchmark_filter | --benchmark_out | --benchmark_context | --benchmark_perf_counters)
      [[ $1 == *=* ]] || refuse "$name takes a value: $name=VALUE"
      ;;
    *) refuse "unknown Google Benchmark option '$name' (see ./run.sh report --help)" ;;
  esac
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
  esac
done
for arg in "$@"; do
  case "$arg" in
    --no-benchmark) benchmark=0 ;;
    --benchmark_*)
      benchmark_options=1
      check_benchmark_option "$arg"
      ;;
    *) refuse "unknown option '$arg' (see ./run.sh report --help)" ;;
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
python3 costs/size_report.py "$firmware" ${image:+"$image"}
echo
echo "== stack (gcc call graph with frame sizes, firmware build)"
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
python3 costs/stack_report.py "$firmware" --figures "$figures"
echo
"$host"/costs/tpmpei-report --static-stack "$figures" "$@"
