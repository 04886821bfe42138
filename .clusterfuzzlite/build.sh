#!/bin/bash -eu
# Builds every fuzz target (fuzz/*_fuzzer.cpp) as the continuous fuzzing
# services build them: ClusterFuzzLite from .clusterfuzzlite/, and OSS-Fuzz
# from a project folder holding the same Dockerfile, project.yaml and this
# script (fuzz/README.md). The compilers and every instrumentation, sanitizer
# and optimisation flag come from the environment the service's base builder
# sets: CC, CXX, CFLAGS, CXXFLAGS, LIB_FUZZING_ENGINE, SANITIZER and
# ARCHITECTURE (i386: the module is IA-32 code). Into $OUT go each target
# and beside it its seed corpus (<target>_seed_corpus.zip, from
# fuzz/corpus/<target>), its dictionary (<target>.dict, from
# fuzz/dictionaries) and, where one helps, its options (<target>.options,
# from fuzz/options). The build tree lies in $WORK.
#
# fuzz/check_service_build.sh runs this script here, in the same
# environment, and every target it builds.
set -o pipefail

# The checkout: this script's parent folder, or the working directory when
# the script was copied out of it (the Dockerfile runs it from there).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ -f "$root/fuzz/CMakeLists.txt" ] || root=$PWD
[ -f "$root/fuzz/CMakeLists.txt" ] || { echo "error: no checkout at $root" >&2; exit 1; }

: "${CC:?} ${CXX:?} ${OUT:?} ${LIB_FUZZING_ENGINE:?} ${SANITIZER:?}"
if [ "${ARCHITECTURE:-}" != i386 ]; then
  echo "error: ARCHITECTURE=${ARCHITECTURE:-} : the module and its fuzz targets are IA-32 code, build them for i386" >&2
  exit 1
fi

build=${WORK:-/tmp}/tpmpei-fuzz-$SANITIZER
generator=Ninja
command -v ninja >/dev/null || generator="Unix Makefiles"
# Configured afresh each time (the flags are read from the environment on
# configuration); objects whose command lines did not change are kept.
cmake --fresh -G "$generator" -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386-linux-gnu.cmake" -DCMAKE_BUILD_TYPE= \
  -DTPMPEI_FUZZ=ON -DTPMPEI_FUZZ_ENGINE="$LIB_FUZZING_ENGINE"
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

mkdir -p "$OUT"
count=0
for source in "$root"/fuzz/*_fuzzer.cpp; do
  target=$(basename "$source" .cpp)
  corpus=$root/fuzz/corpus/$target
  dictionary=$root/fuzz/dictionaries/$target.dict
  [ -d "$corpus" ] || { echo "error: $target has no seed corpus ($corpus)" >&2; exit 1; }
  [ -f "$dictionary" ] || { echo "error: $target has no dictionary ($dictionary)" >&2; exit 1; }
  cp "$build/fuzz/$target" "$OUT/"
  rm -f "$OUT/${target}_seed_corpus.zip"
  (cd "$corpus" && zip -q -X "$OUT/${target}_seed_corpus.zip" -- *)
  cp "$dictionary" "$OUT/"
  if [ -f "$root/fuzz/options/$target.options" ]; then cp "$root/fuzz/options/$target.options" "$OUT/"; fi
  count=$((count + 1))
done
echo "built $count fuzz targets into $OUT"
