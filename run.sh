#!/usr/bin/env bash
# The main job: boots the TPM PEI module on the simulated platform against a
# real TPM 2.0 engine and reports what happened. All arguments go to the
# tool (see ./run.sh --help). `./run.sh qemu [options]` boots the module on
# the QEMU board instead, with the same options and reports;
# `./run.sh matrix` boots every combination of platform states and lists
# the verdicts (./run.sh matrix --help); `./run.sh report` prints the
# footprint, stack and cost report; `./run.sh behaviours [options]` prints
# the table of what real TPM behaviours do to the lockdown
# (./run.sh behaviours --help).
#
# --help, --version and an option the tool would refuse by name are answered
# before anything is installed or built. Set-up (packages, configure, build)
# happens under a lock, so that parallel calls after a source change build
# once and none runs a tool that another is relinking; a build with nothing
# to do prints nothing. Its messages go to standard error, so
# `./run.sh --json` prints only the document. The tool runs in the caller's
# directory, so relative paths in its options (--timeline, --tpm-state,
# unix: sockets) are the caller's.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"

# The report checks its options before it installs or builds anything.
if [ "${1:-}" = "report" ]; then
  shift
  exec "$root/costs/report.sh" "$@"
fi

mode=run
targets=(tpmpei-run)
case "${1:-}" in
  qemu)
    mode=qemu
    targets=(tpmpei-run board_image)
    shift
    ;;
  matrix)
    mode=matrix
    shift
    ;;
  behaviours)
    mode=behaviours
    targets=(tpmpei-behaviours)
    shift
    ;;
esac
words=()
[ "$mode" = run ] || words=("$mode")

checked=0
# The behaviour table's tool checks its few options itself.
[ "$mode" = behaviours ] || "$root/scripts/option_check.sh" "$mode" "$@" || checked=$?
case "$checked" in
  0) ;;
  100) exit 0 ;;
  *) exit "$checked" ;;
esac

build="${TPMPEI_HOST_BUILD:-$root/build/host}"
mkdir -p "$build"
# Exclusive while installing, configuring and building; shared while the
# tool runs (the lock is held by the open descriptor, which the tool keeps).
exec 9>"$build/.run.lock"
flock 9
"$root/scripts/install-deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  (cd "$root" && cmake --preset host -B "$build") >&2
fi
# ninja's own words for a build with nothing to do are left out.
if ! cmake --build "$build" --target "${targets[@]}" 2>&1 |
  { grep --line-buffered -v -e '^ninja: no work to do\.$' -e '^\[0/[0-9]*\] Re-checking globbed directories\.\.\.$' || true; } >&2; then
  echo "run.sh: the build failed" >&2
  exit 1
fi
flock -s 9
[ "$mode" != behaviours ] || exec "$build/behaviours/tpmpei-behaviours" "$@"
exec "$build/tools/tpmpei-run" "${words[@]}" "$@"
