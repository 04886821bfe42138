# The environment the continuous fuzzing services' base builder image sets
# for a build of this project (language c++, libFuzzer, i386), written from
# the services' public documentation, so that .clusterfuzzlite/build.sh can
# run here as it runs there. Sourced by fuzz/check_service_build.sh and by
# fuzz/fuzz.sh coverage:
#   service_environment SANITIZER DIR
# SANITIZER: address, undefined or coverage. DIR: scratch space; OUT is
# DIR/out (emptied), WORK is DIR/work (kept, so that a rebuild is
# incremental).
#
# One difference: the base builder compiles C++ against libc++
# (-stdlib=libc++ in CXXFLAGS, its own i386 build of the library). Debian 12
# has no i386 libc++ that installs beside the amd64 one (both packages ship
# /usr/lib/llvm-14/lib/libunwind.so.1.0), so here the targets use the
# system's C++ library.

# What each sanitizer adds to CFLAGS and CXXFLAGS.
service_sanitizer_flags() {
  local checks=array-bounds,bool,builtin,enum,float-divide-by-zero,function,integer-divide-by-zero,null,object-size,return,returns-nonnull-attribute,shift,signed-integer-overflow,unreachable,vla-bound,vptr
  case "$1" in
    address) echo "-fsanitize=address -fsanitize-address-use-after-scope" ;;
    # Unsigned overflow is reported, not fatal, and the runner silences it
    # (UBSAN_OPTIONS below).
    undefined) echo "-fsanitize=$checks,unsigned-integer-overflow -fno-sanitize-recover=$checks" ;;
    coverage)
      echo "-fprofile-instr-generate -fcoverage-mapping -pthread -Wl,--no-as-needed -Wl,-ldl -Wl,-lm" \
        "-Wno-unused-command-line-argument"
      ;;
    *) echo "error: no such sanitizer: $1" >&2; return 1 ;;
  esac
}

service_environment() {
  local sanitizer=$1 dir=$2 flags
  flags=$(service_sanitizer_flags "$sanitizer") || return 1
  export FUZZING_ENGINE=libfuzzer FUZZING_LANGUAGE=c++ ARCHITECTURE=i386 SANITIZER=$sanitizer
  export CC=clang CXX=clang++
  # Every build: -O1, frame pointers, line tables, the fuzzing-build macro;
  # for i386, -m32. The libFuzzer builds add the engine's instrumentation
  # (coverage builds measure coverage themselves) and link the engine
  # through LIB_FUZZING_ENGINE.
  local common="-m32 -O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"
  local instrumentation="-fsanitize=fuzzer-no-link"
  [ "$sanitizer" = coverage ] && instrumentation=""
  export CFLAGS="$common $flags $instrumentation"
  export CXXFLAGS="$CFLAGS"
  export LIB_FUZZING_ENGINE=-fsanitize=fuzzer
  export SRC WORK OUT
  SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  WORK=$dir/work
  OUT=$dir/out
  rm -rf "$OUT"
  mkdir -p "$OUT" "$WORK"
  # How the services' runner image runs the targets.
  export ASAN_OPTIONS=alloc_dealloc_mismatch=0:allocator_may_return_null=1:allocator_release_to_os_interval_ms=500:check_malloc_usable_size=0:detect_container_overflow=1:detect_odr_violation=0:detect_leaks=1:detect_stack_use_after_return=1:fast_unwind_on_fatal=0:handle_abort=1:handle_segv=1:handle_sigill=1:max_uar_stack_size_log=16:print_scariness=1:quarantine_size_mb=10:strict_memcmp=1:symbolize=1:use_sigaltstack=1:dedup_token_length=3
  export UBSAN_OPTIONS=print_stacktrace=1:print_summary=1:silence_unsigned_overflow=1:dedup_token_length=3
}
