#!/usr/bin/env bash
# Two clean builds of the board image, from copies of the same sources in two
# folders of different names and depths, must give byte-identical images:
# the module's PE32 file (module.efi), its TE image as the flash holds it
# (module.te) and the whole flash image (flash.bin). Only the board image is
# built, with the firmware configuration, which needs no test libraries.
#
#   reproducible_build.sh SOURCE_DIR CMAKE GENERATOR
set -euo pipefail
source_dir=$1
cmake=$2
generator=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The sources as they are, uncommitted changes included, without build trees.
copy_sources() {
  mkdir -p "$1"
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # A file deleted but not yet committed is listed and missing: passed over.
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
      tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -C "$1" -xf -
  else
    tar -C "$source_dir" --exclude=./build -cf - . | tar -C "$1" -xf -
  fi
}

build() {
  local src=$1 out=$1/out
  # Compiler launchers would share objects between the two builds.
  env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER \
    "$cmake" -S "$src" -B "$out" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/i386-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DTPMPEI_FIRMWARE=ON >"$src.log" 2>&1 &&
    "$cmake" --build "$out" --target board_image >>"$src.log" 2>&1 || {
    echo "the build in $src failed:" >&2
    tail -20 "$src.log" >&2
    exit 1
  }
}

first=$work/a
second=$work/second-tree/with/a/longer/path
copy_sources "$first"
copy_sources "$second"
started=$(date +%s)
build "$first"
build "$second"
ended=$(date +%s)

status=0
# Two builds within one second would agree on a wall-clock time stamp too:
# the PE header's TimeDateStamp must not be the time of the build.
stamp_of() {
  local pe
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tu4 -j$((pe + 8)) -N4 "$1" | tr -d ' '
}
for image in "$first/out/board/module.efi" "$second/out/board/module.efi"; do
  stamp=$(stamp_of "$image")
  if [ "$stamp" -ge "$started" ] && [ "$stamp" -le "$ended" ]; then
    echo "differs between builds: module.efi carries the build's time ($stamp) in its PE header" >&2
    status=1
  fi
done
for image in module.efi module.te flash.bin; do
  if cmp -s "$first/out/board/$image" "$second/out/board/$image"; then
    echo "same: $image ($(wc -c <"$first/out/board/$image") bytes)"
  else
    echo "differs: $image: $(cmp -l "$first/out/board/$image" "$second/out/board/$image" | wc -l) bytes" >&2
    status=1
  fi
done
exit $status
