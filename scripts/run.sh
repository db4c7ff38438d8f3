#!/bin/bash
# Builds Quorbit.exe and runs it under Wine's 64-bit prefix with the arguments given.
set -euo pipefail
source "$(dirname "$0")/setup.sh"

need_build_tools
need_wine
# A run of its own: a private copy of the prefix, and the exe as this build made it, both removed
# with every process it started when it ends, Ctrl+C included.
run_start run
prefix=$(run_prefix 64)
bin=$(build_preset windows-i686 "$QUORBIT_RUN_PREFIXES/bin" Quorbit.exe)

set +e
WINEPREFIX="$prefix" wine "$bin/Quorbit.exe" "$@"
status=$?
set -e
say "exit status: $status"
exit "$status"
