#!/usr/bin/env bash
# What ./run.sh answers before it installs or builds anything, from the
# tool's own tables in tools/cli/ (tools/cli/cli_files.sh keeps them equal to
# what the tool prints): --help and --version, and an option that the tool
# would refuse by its name alone (unknown, missing or unwanted value, or
# not for this platform), with the tool's own message. Values are the
# tool's to check once it is built.
#
#   option_check.sh run|qemu|matrix ARGS...
# Exit status: 0 when the arguments may go to the tool; 100 when the answer
# is printed (help, version); 2 for a refused option.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode=$1
shift
scope=run
help="$root/tools/cli/help.txt"
if [ "$mode" = matrix ]; then
  scope=matrix
  help="$root/tools/cli/matrix-help.txt"
fi
for arg in "$@"; do
  case "$arg" in
    --help | -h)
      cat "$help"
      exit 100
      ;;
    --version)
      version=$(sed -n 's/^project([A-Za-z_]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
      echo "tpmpei-run $version"
      exit 100
      ;;
  esac
done

declare -A arity expected qemu_refusal simulator_refusal
while IFS=$'\t' read -r table name takes what qemu simulator; do
  [ "$table" = "$scope" ] || continue
  arity[$name]=$takes
  expected[$name]=$what
  qemu_refusal[$name]=$qemu
  simulator_refusal[$name]=$simulator
done <"$root/tools/cli/options.tsv"

refuse() {
  echo "tpmpei-run: $1" >&2
  exit 2
}

args=("$@")
i=0
while [ "$i" -lt "${#args[@]}" ]; do
  arg=${args[$i]}
  name=$arg
  inline=0
  if [[ $arg == --*=* ]]; then
    name=${arg%%=*}
    inline=1
  fi
  if [ "$name" = --help ] || [ "$name" = --version ]; then
    refuse "option $name takes no value"
  fi
  [ -n "${arity[$name]+set}" ] || refuse "unknown option '$name' (see --help)"
  if [ "${arity[$name]}" = 0 ]; then
    [ "$inline" = 0 ] || refuse "option $name takes no value"
  elif [ "$inline" = 0 ]; then
    [ $((i + 1)) -lt "${#args[@]}" ] || refuse "option $name needs a value: ${expected[$name]}"
    i=$((i + 1))
  fi
  if [ "$mode" = qemu ] && [ "${qemu_refusal[$name]}" != - ]; then
    refuse "option $name does not apply to a QEMU run: ${qemu_refusal[$name]}"
  fi
  if [ "$mode" = run ] && [ "${simulator_refusal[$name]}" != - ]; then
    refuse "option $name does not apply to a simulator run: ${simulator_refusal[$name]}"
  fi
  i=$((i + 1))
done
exit 0
