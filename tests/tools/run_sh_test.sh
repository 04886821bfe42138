#!/usr/bin/env bash
# ./run.sh called from another directory: the relative paths in its
# options are the caller's, and nothing lands in the checkout.
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
name="run-sh-test-$$"
if ! "$root/run.sh" --timeline "$name.json" --tpm-state "$name-state" --expect locked >"$work/out" 2>"$work/err"; then
  cat "$work/err"
  exit 1
fi
if [ -e "$root/$name.json" ] || [ -e "$root/$name-state" ]; then
  echo "run.sh wrote into the checkout"
  rm -rf "${root:?}/$name.json" "${root:?}/$name-state"
  exit 1
fi
head -n 1 "$work/out" | grep -qx 'verdict: locked' || { echo "no verdict first: $(head -n 1 "$work/out")"; exit 1; }
[ -s "$work/$name.json" ] || { echo "the timeline is not in the caller's directory"; exit 1; }
[ -f "$work/$name-state/permall" ] || { echo "the TPM state is not in the caller's directory"; exit 1; }
