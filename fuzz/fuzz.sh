#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (fuzz/*_fuzzer.cpp).
#   fuzz/fuzz.sh short            every target for a few seconds (./test.sh)
#   fuzz/fuzz.sh long [RUNS]      a campaign: RUNS executions per target
#                                    (default 10000000), one job per target
#   fuzz/fuzz.sh run TARGET ARGS  one target with libFuzzer's own options
#   fuzz/fuzz.sh coverage [DIR]   the module's coverage by each corpus in
#                                    DIR/<target> (DIR absolute or relative
#                                    to the checkout; default fuzz/corpus,
#                                    the committed ones) and by all together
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

# The targets built as a continuous fuzzing service's coverage build makes
# them (.clusterfuzzlite/build.sh, clang source-based coverage), each corpus
# replayed, and the lines and branch outcomes of the module reached, per
# module file, per target and together (fuzz/fuzz_coverage.py).
coverage() {
  local corpora=${1:-fuzz/corpus} tool
  for tool in llvm-profdata llvm-cov python3 zip; do
    command -v "$tool" >/dev/null || cannot_run "$tool missing"
  done
  # shellcheck source=../fuzz/service_environment.sh
  source fuzz/service_environment.sh
  local dir=build/fuzz-coverage
  service_environment coverage "$dir"
  echo "--- coverage build (.clusterfuzzlite/build.sh, SANITIZER=coverage) into $OUT" >&2
  if ! bash .clusterfuzzlite/build.sh > "$dir/build.log" 2>&1; then
    tail -30 "$dir/build.log"; echo "error: the coverage build failed (log: $dir/build.log)" >&2; exit 1
  fi
  local profiles=$dir/profiles t
  rm -rf "$profiles" && mkdir -p "$profiles"
  local exports=() no_randomisation=""
  if setarch "$(uname -m)" -R true 2>/dev/null; then no_randomisation="setarch $(uname -m) -R"; fi
  for t in "${targets[@]}"; do
    [ -d "$corpora/$t" ] || { echo "error: no corpus $corpora/$t" >&2; exit 1; }
    echo "--- $t: $(ls "$corpora/$t" | wc -l) inputs of $corpora/$t" >&2
    # The same figures on every run: the performance log's overlap test
    # compares the caller's buffer with HOB memory, and which lies lower
    # decides a branch outcome; so no address randomisation, and the inputs
    # in one order (libFuzzer shuffles them by its seed).
    if ! LLVM_PROFILE_FILE="$profiles/$t-%p.profraw" $no_randomisation "$OUT/$t" -runs=0 -seed=1 "$corpora/$t" \
      > "$profiles/$t.log" 2>&1; then
      tail -30 "$profiles/$t.log"; echo "error: $t failed on its corpus (log: $profiles/$t.log)" >&2; exit 1
    fi
    llvm-profdata merge -sparse "$profiles/$t"-*.profraw -o "$profiles/$t.profdata"
    llvm-cov export -format=lcov -instr-profile="$profiles/$t.profdata" "$OUT/$t" > "$profiles/$t.lcov"
    exports+=("$t=$profiles/$t.lcov")
  done
  # The build tree's list of module folders (.clusterfuzzlite/build.sh
  # builds in $WORK/tpmpei-fuzz-$SANITIZER).
  python3 fuzz/fuzz_coverage.py --source . --folders "$WORK/tpmpei-fuzz-coverage/module_folders.txt" "${exports[@]}"
}
if [ "$mode" = coverage ]; then
  coverage "${2:-}"
  exit 0
fi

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
  *) echo "usage: $0 short | long [RUNS] | run TARGET [libFuzzer options] | coverage [DIR]" >&2; exit 2 ;;
esac
