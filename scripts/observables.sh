#!/usr/bin/env bash
# Everything the simulator and the builds show of the module, captured into
# a directory so that a change meant to alter none of it (a faster
# simulator, a restructured build) can be held against an earlier tree:
#
#   - tpmpei-run's JSON document (--json --trace --bytes), its summary
#     (--trace --bytes) and its timeline, with the exit status and standard
#     error, for every hardware kind against every PCD configuration the
#     scenario tests use, in a normal boot and an S3 resume, and for the
#     failure cases the options reach (burst counts, wrong or missing
#     interface caches, an absent CRB-only TPM, recorded locality states,
#     foreign and corrupt HOB lists, a second boot on kept TPM state);
#   - the cost report without the throughput benchmark (footprint, stack,
#     traffic, virtual time, worst case, painted stack);
#   - the firmware bytes: the linked module and the board's module image
#     and flash image.
#
# usage: scripts/observables.sh capture OUT [TREE]
#        scripts/observables.sh compare EXPECTED [TREE]
# TREE (default: this checkout) is the source tree whose build/host and
# build/firmware are used; both are built as needed. compare captures anew
# into a temporary directory and fails on any difference from EXPECTED.
set -euo pipefail

mode=${1:-}
out=${2:-}
tree=$(cd "${3:-$(dirname "$0")/..}" && pwd)
if [ "$mode" != capture ] && [ "$mode" != compare ] || [ -z "$out" ]; then
  echo "usage: $0 capture OUT [TREE] | compare EXPECTED [TREE]" >&2
  exit 2
fi
if [ "$mode" = compare ]; then
  expected=$(cd "$out" && pwd)
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
host=$tree/build/host
firmware=$tree/build/firmware

(
  cd "$tree"
  [ -f "$firmware/build.ninja" ] || cmake --preset firmware
  cmake --build "$firmware"
  [ -f "$host/build.ninja" ] || cmake --preset host
  cmake --build "$host" --target tpmpei-run tpmpei-report
) >&2
tool=$host/tools/tpmpei-run

# --- tpmpei-run: one line per case, the case's name and its options.
cases=$(mktemp)
files=$(mktemp -d)
trap 'rm -rf "$cases" "$files" ${expected:+"$out"}' EXIT
# One line per case, with no trailing blank (xargs -L would join the next).
add() {
  local words
  read -ra words <<<"$*"
  echo "${words[*]}" >>"$cases"
}
other_guid=0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9
for boot in normal s3; do
  for hw in tis fifo crb crb-bypass crb-only crb-only-nobypass none; do
    case $hw in
      crb) hw_opts="--hardware crb --idle-bypass 0" ;;
      crb-bypass) hw_opts="--hardware crb --idle-bypass 1" ;;
      crb-only-nobypass) hw_opts="--hardware crb-only --idle-bypass 0" ;;
      *) hw_opts="--hardware $hw" ;;
    esac
    for sel in none discrete crb-only other; do
      [ $sel = other ] && sel_opt=$other_guid || sel_opt=$sel
      for discrete in 0 1; do
        for crbonly in 0 1; do
          for cache in preset unknown; do
            [ $cache = preset ] && cache_opt= || cache_opt="--interface-type-cache 0xFF"
            add "$boot-$hw-$sel-d$discrete-c$crbonly-$cache --boot-mode $boot $hw_opts --select $sel_opt" \
              "--discrete-enabled $discrete --crb-only-enabled $crbonly $cache_opt"
          done
        done
      done
    done
  done
  # Failure cases and the options' other values.
  for n in 0 1 3 64; do
    add "$boot-tis-burst$n --boot-mode $boot --hardware tis --burst-count $n"
    add "$boot-fifo-burst$n --boot-mode $boot --hardware fifo --burst-count $n"
  done
  for c in 0 1 2 3 7; do
    for hw in tis fifo crb crb-only none; do
      add "$boot-$hw-cache$c --boot-mode $boot --hardware $hw --interface-type-cache $c"
    done
  done
  for c in 0 1 0xFF; do
    add "$boot-crb-bypasscache$c --boot-mode $boot --hardware crb --idle-bypass-cache $c"
    add "$boot-crb-bypass-bypasscache$c --boot-mode $boot --hardware crb --idle-bypass 1 --idle-bypass-cache $c"
    add "$boot-crbonly-bypasscache$c --boot-mode $boot --hardware crb-only --crb-only-enabled 1 --idle-bypass-cache $c"
  done
  for p in 0xF 0xFFFFFFFF 0x12345670 0x1; do
    add "$boot-crbonly-presence$p --boot-mode $boot --hardware crb-only --crb-only-enabled 1 --presence $p"
    add "$boot-crb-presence$p --boot-mode $boot --hardware crb --crb-only-enabled 1 --presence $p"
  done
  for l in 0 0x81 0x83 0x91 0x7F 0xFFFFFFFF; do
    add "$boot-crbonly-locality$l --boot-mode $boot --hardware crb-only --crb-only-enabled 1 --locality-hob $l"
  done
  for f in foreign truncated overrun; do
    add "$boot-crb-hoblist-$f --boot-mode $boot --hardware crb --hob-list $f.bin"
    add "$boot-crbonly-latehoblist-$f --boot-mode $boot --hardware crb-only --crb-only-enabled 1" \
      "--late-hob-list $f.bin"
  done
done

# HOB lists: a foreign GUID HOB and a resource HOB; a HOB shorter than its
# header; a HOB that runs past the end.
printf '\x04\x00\x20\x00\x00\x00\x00\x00%016d%08d\x03\x00\x10\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08' 0 0 \
  >"$files/foreign.bin"
printf '\x04\x00\x20\x00\x00\x00\x00\x00%024d\x04\x00\x04\x00\x00\x00\x00\x00' 0 >"$files/truncated.bin"
printf '\x04\x00\x00\x01\x00\x00\x00\x00%016d' 0 >"$files/overrun.bin"

run_case() {
  local name=$1
  shift
  local rc
  for form in json summary; do
    local extra="--trace --bytes"
    [ $form = json ] && extra="$extra --json --timeline $name.timeline.json"
    # shellcheck disable=SC2086
    (cd "$files" && "$tool" "$@" $extra) >"$out/run/$name.$form" 2>"$out/run/$name.$form.err" && rc=0 || rc=$?
    echo "exit status $rc" >>"$out/run/$name.$form.err"
  done
  if [ -f "$files/$name.timeline.json" ]; then mv "$files/$name.timeline.json" "$out/run/"; fi
}
export -f run_case
export tool out files
mkdir -p "$out/run"
# shellcheck disable=SC2016
xargs -P 4 -L 1 bash -c 'run_case "$@"' _ <"$cases"

# A second boot on the TPM state the first one left.
mkdir -p "$files/state"
for n in 1 2; do
  (cd "$files" && "$tool" --tpm-state state --json --trace --bytes) >"$out/run/kept-state-boot$n.json" 2>&1 || true
done

# The document names the program that ran the module in the host build
# (its path and digest), which any change to the simulator changes: those
# two fields are left out.
python3 - "$out/run" <<'PY'
import json, os, sys
for name in os.listdir(sys.argv[1]):
    path = os.path.join(sys.argv[1], name)
    if not (name.endswith('.json') and not name.endswith('.timeline.json')):
        continue
    try:
        doc = json.load(open(path))
    except ValueError:
        continue
    image = doc.get('module_image') if isinstance(doc, dict) else None
    if isinstance(image, dict) and str(image.get('kind', '')).startswith('host build'):
        image['path'] = image['sha256'] = '(the program)'
        json.dump(doc, open(path, 'w'), indent=2)
PY

# --- the cost report without host timings (its script where the tree keeps
# it: costs/, or scripts/ in a tree from before the move).
report_script=costs/report.sh
[ -f "$tree/$report_script" ] || report_script=scripts/report.sh
# The report names source lines by their path; the tree's own prefix is
# replaced so that two checkouts of the same sources capture alike.
(cd "$tree" && TPMPEI_HOST_BUILD=$host TPMPEI_FIRMWARE_BUILD=$firmware "$report_script" --no-benchmark \
  2>/dev/null | sed "s|$tree/|<tree>/|g" >"$out/report.txt")

# --- the firmware bytes. A PE image's COFF header carries the time of its
# link (TimeDateStamp), which the flash image's TE form leaves out: it is
# zeroed before hashing.
(
  cd "$tree/build"
  python3 - firmware/tpmpei_module.elf firmware/board/module.efi firmware/board/flash.bin host/board/module.efi \
    host/board/flash.bin <<'PY'
import hashlib, os, struct, sys
for path in sys.argv[1:]:
    if not os.path.isfile(path):
        continue
    data = bytearray(open(path, 'rb').read())
    if path.endswith('.efi'):
        stamp = struct.unpack_from('<I', data, 0x3C)[0] + 8
        data[stamp:stamp + 4] = bytes(4)
    print(hashlib.sha256(data).hexdigest(), path)
PY
) >"$out/firmware.sha256"

echo "$(wc -l <"$cases") cases captured in $out" >&2
if [ "$mode" = compare ]; then
  if diff -r "$expected" "$out" >"$files/diff"; then
    echo "observables: identical to $expected" >&2
  else
    head -50 "$files/diff" >&2
    echo "observables: DIFFERENT from $expected" >&2
    exit 1
  fi
fi
