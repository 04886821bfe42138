#!/usr/bin/env bash
# The README's Layout table names every top-level folder of the checkout
# and no folder that is not there.
# Usage: readme_layout_check.sh SOURCE_DIR
set -euo pipefail
src=$1
listed=$(awk '/^## Layout/{on=1; next} on && /^## /{exit} on' "$src/README.md" |
  sed -n 's/^| `\([a-z_]*\)\/[^`]*` |.*/\1/p' | sort -u)
present=$(cd "$src" && git ls-files | sed -n 's|^\([a-z_][a-z_]*\)/.*|\1|p' | sort -u)
if [ "$listed" != "$present" ]; then
  echo "error: the README's Layout table and the checkout's folders differ (< table, > checkout):" >&2
  diff <(echo "$listed") <(echo "$present") >&2 || true
  exit 1
fi
echo "the Layout table names every folder: $(echo $listed)"
