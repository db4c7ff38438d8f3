#!/bin/bash
# Builds Quorbit.exe and runs it under Wine's 64-bit prefix with the arguments given.
set -euo pipefail
source "$(dirname "$0")/setup.sh"

need_build_tools
need_wine
prefix=$(need_prefix 64)
build=$(build_preset windows-i686)

set +e
WINEPREFIX="$prefix" wine "$build/Quorbit.exe" "$@"
status=$?
set -e
say "exit status: $status"
exit "$status"
