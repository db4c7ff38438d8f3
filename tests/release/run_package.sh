#!/bin/bash
# scripts/package.sh on a build of this tree, then check_release.py on the release it wrote, which
# also breaks copies of that release one fault at a time and must catch each.
# Usage: run_package.sh DIST [BUILT]   (BUILT: a windows-i686 build's Quorbit.exe and version.txt to
#   package, as a test run keeps them; without it, package.sh builds)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dist=${1:?release folder}
if [ -n "${2:-}" ]; then
    export QUORBIT_BUILT=$2
fi
QUORBIT_DIST=$dist bash "$root/scripts/package.sh" || exit 1
python3 "$root/tests/release/check_release.py" --self-test "$dist"
