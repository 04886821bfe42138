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

# A relative unix: socket is the caller's too: a control socket that listens
# there and never answers is found (and times out), not missed.
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(4)
time.sleep(30)
' "$name.sock.ctrl" &
listener=$!
trap 'kill $listener 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -S "$work/$name.sock.ctrl" ] && break; sleep 0.05; done
status=0
"$root/run.sh" --tpm-server "unix:$name.sock" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || { echo "exit $status with a silent server"; cat "$work/err"; exit 1; }
grep -q "unix:$name.sock.ctrl does not answer the power-on request" "$work/err" ||
  { echo "the relative socket was not found in the caller's directory: $(cat "$work/err")"; exit 1; }
