#!/usr/bin/env bash
# .ci/run, what CI runs, sets CI=true itself: run from a copy beside a
# stand-in test.sh that reports what it got, with CI unset and with
# CI=false, it must hand over CI=true both times.
# Usage: ci_run_check.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work/.ci"
cp "$src/.ci/run" "$work/.ci/run"
printf '#!/usr/bin/env bash\necho "CI=${CI-unset}"\n' >"$work/test.sh"
chmod +x "$work/test.sh" "$work/.ci/run"
status=0
for caller in "env -u CI" "env CI=false"; do
  got=$($caller "$work/.ci/run")
  if [ "$got" != "CI=true" ]; then
    echo "error: .ci/run called with '$caller' gave test.sh '$got', not CI=true" >&2
    status=1
  fi
done
rm -rf "$work"
[ $status -eq 0 ] && echo ".ci/run sets CI=true whatever its caller sets"
exit $status
