#!/usr/bin/env bash
# ./run.sh before and around the build:
#  - --help, --version and options refused by name are answered from
#    tools/cli/ with the tool's own words, and nothing is installed,
#    configured or built for them (every build tool on PATH is a trap);
#  - the report's options, Google Benchmark's included, likewise;
#  - on a small project laid out as this one is, 8 runs started at once
#    after a source change all succeed (one builds, the others wait, none
#    runs a tool that is being relinked), and a build with nothing to do
#    prints nothing.
#
#   run_sh_cli_test.sh ROOT TPMPEI_RUN
set -euo pipefail
root=$1
tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# --- answers before anything is built
mkdir -p "$work/traps"
for program in cmake ninja dpkg-query apt-get c++ g++ gcc; do
  printf '#!/bin/sh\necho "%s was called" >>"%s/called"\nexit 99\n' "$program" "$work" >"$work/traps/$program"
  chmod +x "$work/traps/$program"
done
early() {  # early EXPECTED_STATUS ARGS...: runs ./run.sh with the traps
  local expected=$1
  shift
  local status=0
  PATH="$work/traps:$PATH" TPMPEI_HOST_BUILD="$work/no-build" "$root/run.sh" "$@" >"$work/out" 2>"$work/err" ||
    status=$?
  [ "$status" = "$expected" ] || fail "./run.sh $* exited $status, not $expected: $(cat "$work/err")"
  [ ! -e "$work/called" ] || fail "./run.sh $* ran $(cat "$work/called")"
  [ ! -e "$work/no-build" ] || fail "./run.sh $* made the build directory"
}
same_as_tool() {  # the tool's own answer, on the same stream
  local status=0
  "$tool" "$@" >"$work/tool-out" 2>"$work/tool-err" || status=$?
  cmp -s "$work/out" "$work/tool-out" || fail "./run.sh $* printed $(head -c 200 "$work/out"), the tool $(head -c 200 "$work/tool-out")"
  cmp -s "$work/err" "$work/tool-err" || fail "./run.sh $* said $(cat "$work/err"), the tool $(cat "$work/tool-err")"
}

early 0 --help
same_as_tool --help
early 0 --hardware spi --version
same_as_tool --version
early 0 matrix --help
same_as_tool matrix --help
early 0 qemu --trace -h
for args in "--bogus" "--hardware" "--json=1" "--select discrete --hardwar tis" "--help=x"; do
  # shellcheck disable=SC2086
  early 2 $args
  # shellcheck disable=SC2086
  same_as_tool $args
done
for args in "--trace" "--flash" "--tpm-state dir --fault-dead-pm-timer"; do
  # shellcheck disable=SC2086
  early 2 qemu $args
  # shellcheck disable=SC2086
  same_as_tool qemu $args
done
early 2 --flash image.bin
same_as_tool --flash image.bin
early 2 matrix --jobs
same_as_tool matrix --jobs
for args in "--bogus" "--benchmark_foo=1" "--benchmark_repetitions=0" "--benchmark_min_time=0" "--benchmark_filter"; do
  # shellcheck disable=SC2086
  early 2 report $args
  grep -q "^run.sh report: " "$work/err" || fail "./run.sh report $args: $(cat "$work/err")"
done
early 0 report --help

# --- the lock, on a project of the same layout: a library the tool links
clone="$work/clone"
mkdir -p "$clone/scripts" "$clone/tools/cli"
cp "$root/run.sh" "$clone/"
cp "$root/scripts/option_check.sh" "$clone/scripts/"
cp "$root/tools/cli/"* "$clone/tools/cli/"
printf '#!/bin/sh\nexit 0\n' >"$clone/scripts/install-deps.sh"
chmod +x "$clone/scripts/install-deps.sh"
cat >"$clone/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(tpm_pei VERSION 1.1.0 LANGUAGES CXX)
add_subdirectory(tools)
CMAKE
cat >"$clone/CMakePresets.json" <<'JSON'
{"version": 6, "configurePresets": [{"name": "host", "generator": "Ninja", "binaryDir": "${sourceDir}/build/host"}]}
JSON
cat >"$clone/tools/CMakeLists.txt" <<'CMAKE'
add_library(tool STATIC generation.cpp filler.cpp)
add_executable(tpmpei-run main.cpp)
target_link_libraries(tpmpei-run PRIVATE tool)
CMAKE
# A library and a tool large enough that relinking them takes a while.
{
  echo '#include <cstdio>'
  echo 'int Generation();'
  echo 'int main() { std::printf("verdict: locked (generation %d)\n", Generation()); }'
} >"$clone/tools/main.cpp"
{
  for i in $(seq 2000); do echo "int filler_$i(int x) { return x * $i + $((i % 7)); }"; done
} >"$clone/tools/filler.cpp"
echo 'int Generation() { return 1; }' >"$clone/tools/generation.cpp"
(cd "$clone" && unset TPMPEI_HOST_BUILD && ./run.sh >/dev/null 2>"$work/first-err") || fail "the first build: $(cat "$work/first-err")"

# A build with nothing to do prints nothing.
(cd "$clone" && unset TPMPEI_HOST_BUILD && ./run.sh >"$work/out" 2>"$work/err") || fail "a no-op run failed"
[ ! -s "$work/err" ] || fail "a build with nothing to do printed: $(cat "$work/err")"
grep -qx 'verdict: locked (generation 1)' "$work/out" || fail "no-op run printed $(cat "$work/out")"

# The source changes; 8 runs start at once.
echo 'int Generation() { return 2; }' >"$clone/tools/generation.cpp"
pids=()
for k in $(seq 8); do
  (cd "$clone" && unset TPMPEI_HOST_BUILD && ./run.sh >"$work/run-$k.out" 2>"$work/run-$k.err") &
  pids+=($!)
done
failed=0
for k in $(seq 8); do
  if ! wait "${pids[$((k - 1))]}"; then
    echo "run $k failed: $(cat "$work/run-$k.err")"
    failed=1
  elif ! grep -qx 'verdict: locked (generation 2)' "$work/run-$k.out"; then
    echo "run $k printed: $(cat "$work/run-$k.out")"
    failed=1
  fi
done
[ "$failed" = 0 ] || fail "parallel runs after a source change"
echo "run.sh answered early, built once under its lock, and said nothing on a no-op build"
