#!/usr/bin/env bash
# formats_syntax_check.sh INCLUDE_DIR WARNINGS CC CXX [CC CXX ...]
# tpmpei/formats.h on its own: a C99, C11 and C++20 translation unit each,
# for IA-32, with the project's warnings (WARNINGS, comma-separated, as the
# build names them) and -pedantic, every warning an error; a false layout
# assertion must stop each of them, and a build for another architecture
# must be refused.
set -euo pipefail
include_dir=$1
IFS=, read -r -a strict <<<"$2"
strict+=(-pedantic)
shift 2
header=$include_dir/tpmpei/formats.h
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include "tpmpei/formats.h"\nTPMPEI_STATIC_ASSERT(sizeof(TPMPEI_TPM_DEVICE_ENTRY) == 23, wrong_size);\n' \
  >"$work/false_assertion.h"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

while [ $# -ge 2 ]; do
  cc=$1 cxx=$2
  shift 2
  echo "== $cc / $cxx"
  "$cc" -std=c99 -m32 -fsyntax-only "$header" || fail "$cc -std=c99 -m32 -fsyntax-only"
  for std in c99 c11; do
    "$cc" -std=$std -m32 "${strict[@]}" -fsyntax-only "$header" || fail "$cc -std=$std with warnings"
    if "$cc" -std=$std -m32 -I"$include_dir" -fsyntax-only "$work/false_assertion.h" 2>/dev/null; then
      fail "$cc -std=$std accepts a false layout assertion"
    fi
  done
  "$cxx" -std=c++20 -m32 "${strict[@]}" -fsyntax-only -x c++ "$header" || fail "$cxx -std=c++20"
  if "$cxx" -std=c++20 -m32 -I"$include_dir" -fsyntax-only -x c++ "$work/false_assertion.h" 2>/dev/null; then
    fail "$cxx -std=c++20 accepts a false layout assertion"
  fi
  if "$cc" -std=c99 -m64 -fsyntax-only "$header" 2>/dev/null; then
    fail "$cc accepts the header for a 64-bit target"
  fi
done
echo "formats.h: C99, C11 and C++20 pass; false assertions and 64-bit targets are refused"
