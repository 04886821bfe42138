#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (fuzz/*_fuzzer.cpp).
#   scripts/fuzz.sh short            every target for a few seconds (./test.sh)
#   scripts/fuzz.sh long [RUNS]      a campaign: RUNS executions per target
#                                    (default 10000000), one job per target
#   scripts/fuzz.sh run TARGET ARGS  one target with libFuzzer's own options
# Corpora grow in build/fuzz/corpus/<target>, seeded from fuzz/corpus/<target>.
# A crash leaves its reproducer in build/fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-short}

# Nothing to run: under CI=true (as CI runs .ci/run) that fails; elsewhere
# one line says what is skipped.
cannot_run() {
  if [ "${CI:-}" = true ]; then echo "error: CI=true and the fuzz targets cannot run: $*" >&2; exit 1; fi
  echo "skipped: the fuzz targets ($*)"
  exit 0
}

targets=()
for src in fuzz/*_fuzzer.cpp; do
  [ -e "$src" ] || continue
  targets+=("$(basename "$src" .cpp)")
done
[ ${#targets[@]} -gt 0 ] || cannot_run "no fuzz/*_fuzzer.cpp"
command -v clang++ >/dev/null || cannot_run "clang++ missing"

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$(nproc)" >/dev/null

prepare() {
  local t=$1
  mkdir -p "build/fuzz/corpus/$t" "build/fuzz/artifacts/$t"
  if [ -d "fuzz/corpus/$t" ]; then cp -n "fuzz/corpus/$t"/* "build/fuzz/corpus/$t"/ 2>/dev/null || true; fi
}

run_target() {
  local t=$1; shift
  prepare "$t"
  # Inputs that run into long time-outs take seconds each: the search
  # favours the fast ones.
  "build/fuzz/fuzz/$t" -artifact_prefix="build/fuzz/artifacts/$t/" -timeout=10 -rss_limit_mb=2048 \
    -entropic_scale_per_exec_time=1 "$@" "build/fuzz/corpus/$t"
}

case "$mode" in
  short)
    # Each target for the same time as ever, as many at once as there are
    # cores (each run is one process on one core).
    seconds=$(( 60 / ${#targets[@]} )); [ $seconds -ge 5 ] || seconds=5
    parallel=$(nproc)
    for t in "${targets[@]}"; do
      while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
      rm -f "build/fuzz/$t.status"
      ( if run_target "$t" -max_total_time=$seconds -print_final_stats=1 > "build/fuzz/$t.log" 2>&1; then
          echo 0; else echo 1; fi > "build/fuzz/$t.status" ) &
    done
    wait
    for t in "${targets[@]}"; do
      echo "--- $t (${seconds}s)"
      if [ "$(cat "build/fuzz/$t.status" 2>/dev/null)" != 0 ]; then
        tail -40 "build/fuzz/$t.log"; echo "error: $t failed (log: build/fuzz/$t.log)"; exit 1
      fi
      grep -E '^stat::number_of_executed_units' "build/fuzz/$t.log" || true
    done ;;
  long)
    runs=${2:-10000000}
    pids=()
    for t in "${targets[@]}"; do
      run_target "$t" -runs="$runs" -print_final_stats=1 > "build/fuzz/$t.log" 2>&1 &
      pids+=($!)
    done
    status=0
    for i in "${!pids[@]}"; do
      if wait "${pids[$i]}"; then r=ok; else r=FAILED; status=1; fi
      echo "${targets[$i]}: $r, $(grep -E 'stat::number_of_executed_units' "build/fuzz/${targets[$i]}.log" | awk '{print $2}') executions"
    done
    exit $status ;;
  run)
    t=$2; shift 2
    run_target "$t" "$@" ;;
  *) echo "usage: $0 short | long [RUNS] | run TARGET [libFuzzer options]" >&2; exit 2 ;;
esac
