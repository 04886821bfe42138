#!/usr/bin/env bash
# The tool's --help texts and its option table, kept in tools/cli/ so that
# ./run.sh can answer --help and --version and refuse a misspelt option on a
# fresh clone, before anything is installed or built. They are written by
# the tool itself from its option tables:
#
#   tools/cli/cli_files.sh write TOOL   regenerate them from the built tool
#   tools/cli/cli_files.sh check TOOL   fail when they differ from its output
set -euo pipefail
mode=$1
tool=$2
dir="$(cd "$(dirname "$0")" && pwd)"
produce() {
  case "$1" in
    help.txt) "$tool" --help ;;
    matrix-help.txt) "$tool" matrix --help ;;
    options.tsv) "$tool" option-table ;;
  esac
}
status=0
for file in help.txt matrix-help.txt options.tsv; do
  if [ "$mode" = write ]; then
    produce "$file" >"$dir/$file"
  elif ! diff -u "$dir/$file" <(produce "$file") >&2; then
    echo "tools/cli/$file is not what $tool writes: run tools/cli/cli_files.sh write $tool" >&2
    status=1
  fi
done
exit $status
