#!/usr/bin/env bash
# Builds and runs every test: the host suite (unit, simulator, real-engine,
# swtpm and QEMU tests), the freestanding firmware build with its writable-
# data check, the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, a short run of every fuzz target, and the fuzz
# targets built and run as the continuous fuzzing services build them.
# Installs what is missing first (Debian 12, as root). Under CI=true (as CI
# runs .ci/run) a part that cannot be built or run for a missing tool fails
# the run; elsewhere one line ("skipped: ...") says what was left out.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

# Each stage starts with `step "what it does"`; the time each one took is
# listed at the end (a stage added the same way is timed with the rest).
stage=""
stage_started=$SECONDS
stage_times=()
step() {
  if [ -n "$stage" ]; then stage_times+=("$(printf '%6d s  %s' $((SECONDS - stage_started)) "$stage")"); fi
  stage="$*"
  stage_started=$SECONDS
  printf '\n=== %s\n' "$*"
}

step "dependencies"
./scripts/install-deps.sh

step "firmware build (freestanding module objects, no writable data)"
cmake --preset firmware >/dev/null
cmake --build build/firmware

step "host build"
cmake --preset host >/dev/null
cmake --build build/host -j "$jobs"

step "host tests"
ctest --preset host -j "$jobs"

step "sanitizer build (ASan + UBSan)"
cmake --preset host-sanitize >/dev/null
cmake --build build/host-sanitize -j "$jobs"

step "sanitizer tests"
ctest --preset host-sanitize -j "$jobs" -LE 'qemu'

step "fuzz targets, short run"
./fuzz/fuzz.sh short

step "fuzz targets as the fuzzing services build them (build.sh, seed corpora, dictionaries)"
./fuzz/check_service_build.sh

step "all tests passed"
printf '%s\n' "${stage_times[@]}"
printf '%6d s  in all\n' "$SECONDS"
