#!/usr/bin/env bash
# The fuzz targets built and run here as the continuous fuzzing services
# build and run them (./test.sh runs this): for each sanitizer the services
# build this project with (address, undefined), the base builder's
# environment (fuzz/service_environment.sh), .clusterfuzzlite/build.sh into
# a scratch OUT, then every target in OUT for 1,000 executions from its
# zipped seed corpus with its dictionary and its options, as the services'
# runner starts them.
#
# Fails on a target, seed corpus, dictionary or options file missing from
# OUT or different from its source, on a dictionary libFuzzer does not load,
# and on any finding (crash, leak, time-out, sanitizer report, broken
# invariant). Scratch space and logs: build/fuzz-service/<sanitizer>/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=1000

cannot_run() {
  if [ "${CI:-}" = true ]; then echo "error: CI=true and the service build check cannot run: $*" >&2; exit 1; fi
  echo "skipped: the service build check ($*)"
  exit 0
}
for tool in clang clang++ zip unzip cmake; do command -v "$tool" >/dev/null || cannot_run "$tool missing"; done

targets=()
for source in fuzz/*_fuzzer.cpp; do targets+=("$(basename "$source" .cpp)"); done

fail() { echo "error: $*" >&2; exit 1; }

# The [libfuzzer] section of an .options file as flags.
options_flags() {
  awk -F '=' '/^\[/ { section = $0 } section == "[libfuzzer]" && NF == 2 && $1 !~ /^[[:space:]]*#/ {
      gsub(/[[:space:]]/, "", $1); gsub(/^[[:space:]]+|[[:space:]]+$/, "", $2); printf "-%s=%s\n", $1, $2 }' "$1"
}

check_artefacts() {
  local t=$1
  [ -x "$OUT/$t" ] || fail "$SANITIZER build: no $t in $OUT"
  local zip=$OUT/${t}_seed_corpus.zip
  [ -f "$zip" ] || fail "$SANITIZER build: no ${t}_seed_corpus.zip in $OUT"
  local zipped seeds
  zipped=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
  seeds=$(ls "fuzz/corpus/$t" | sort | tr '\n' ' ')
  [ "$zipped" = "$seeds" ] || fail "$SANITIZER build: ${t}_seed_corpus.zip does not hold fuzz/corpus/$t"
  [ -f "$OUT/$t.dict" ] || fail "$SANITIZER build: no $t.dict in $OUT"
  cmp -s "$OUT/$t.dict" "fuzz/dictionaries/$t.dict" || fail "$SANITIZER build: $t.dict differs from its source"
  if [ -f "fuzz/options/$t.options" ]; then
    cmp -s "$OUT/$t.options" "fuzz/options/$t.options" || fail "$SANITIZER build: $t.options missing or different"
  fi
}

# One target from its unzipped seed corpus, as the runner starts it: from
# OUT, with the dictionary beside it, the options file's flags, and the
# runner's limits (25 s an input, 2560 MB).
run_target() {
  local t=$1 dir=$2
  local corpus=$dir/corpus/$t log=$dir/$t.log
  rm -rf "$corpus" && mkdir -p "$corpus" "$dir/artifacts"
  unzip -q "$OUT/${t}_seed_corpus.zip" -d "$corpus"
  local flags=()
  if [ -f "$OUT/$t.options" ]; then mapfile -t flags < <(options_flags "$OUT/$t.options"); fi
  local command=("./$t" -runs=$runs -timeout=25 -rss_limit_mb=2560 -dict="$t.dict" "${flags[@]}"
    -artifact_prefix="$dir/artifacts/$t-"
    -print_final_stats=1 "$corpus")
  echo "in $OUT: ${command[*]}" > "$log"
  local status=0
  (cd "$OUT" && "${command[@]}") >> "$log" 2>&1 || status=$?
  local words
  words=$(sed -n 's/^Dictionary: \([0-9]*\) entries$/\1/p' "$log")
  if [ "$status" -ne 0 ] || [ -z "$words" ] || [ "$words" -eq 0 ] || grep -q 'runtime error:' "$log"; then
    tail -30 "$log"
    echo "error: $SANITIZER build: $t failed (exit $status, dictionary words ${words:-none}; log: $log)" >&2
    return 1
  fi
  echo "$SANITIZER $t: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") executions, $words dictionary words"
}

source fuzz/service_environment.sh
for sanitizer in address undefined; do
  dir=build/fuzz-service/$sanitizer
  service_environment "$sanitizer" "$dir"
  dir=$(cd "$dir" && pwd)
  echo "--- $sanitizer: .clusterfuzzlite/build.sh into $OUT"
  if ! bash .clusterfuzzlite/build.sh > "$dir/build.log" 2>&1; then
    tail -30 "$dir/build.log"
    fail "$sanitizer build failed (log: $dir/build.log)"
  fi
  for t in "${targets[@]}"; do check_artefacts "$t"; done
  pids=()
  for t in "${targets[@]}"; do
    run_target "$t" "$dir" &
    pids+=($!)
  done
  status=0
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  [ $status -eq 0 ] || exit 1
done
