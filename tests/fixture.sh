#!/bin/bash
# The test run's fixtures: builds copied into the run's folder, and the run's Wine prefix copies.
# Usage: fixture.sh build RUN_BIN PRESET...   builds each preset and copies what the tests use into
#                                             RUN_BIN/PRESET, under the preset's build lock
#        fixture.sh prefix PREFIXES BITS      copies the cached BITS-bit prefix into PREFIXES/wineBITS
#                                             and starts its server, which then serves the whole run
#        fixture.sh stop PREFIXES BITS        stops that copy's server and removes the copy
# Run from CTest through tests/in_run.sh, which gives the run's folders.
set -uo pipefail
source "$(dirname "$0")/../scripts/setup.sh"

# What the tests of a run use from each build, as paths inside its build folder.
declare -A used_from=(
    [windows-i686]="Quorbit.exe version.txt tests/wine_tools/hostile_launcher.exe tests/wine_tools/quorbit_check.exe"
    [windows-x86_64]="Quorbit.exe tests/wine_tools/console_dump.exe tests/wine_tools/hostile_launcher.exe"
    [host]="tests/unit/unit_tests"
    [host-asan]="tests/unit/unit_tests"
    [fuzz]="tests/fuzz/fuzz_arguments tests/fuzz/fuzz_keys tests/fuzz/fuzz_pager"
)

build() {  # run's bin folder, presets...
    local bin=$1 preset
    shift
    for preset in "$@"; do
        # shellcheck disable=SC2086  # the list of files is meant to split
        build_preset "$preset" "$bin/$preset" ${used_from[$preset]} || return 1
    done
}

# Under scripts/test.sh the run holds the folder already (run_start); under ctest alone, the first prefix
# fixture starts the holder of its lock, which lives as long as that ctest (QUORBIT_RUN_OWNER, set by
# tests/in_run.sh).
claim_prefixes() {  # folder
    # Copies that a killed ctest of this tree left in the folder: their servers go first.
    run_alive "$1" || stop_prefixes "$1"
    hold_run "$1" "${QUORBIT_RUN_OWNER:-$PPID}"
}

prefix() {  # folder of the run's copies, bits
    local dir=$1/wine$2
    need_i386_binfmt || return 1
    QUORBIT_RUN_PREFIXES=$1 reap_dead_runs
    claim_prefixes "$1" || return 1
    say "copying the cached $2-bit prefix into $dir and starting it"
    copy_prefix "$2" "$dir" && warm_prefix "$dir"
}

stop() {  # folder of the run's copies, bits
    local dir=$1/wine$2
    # The server is gone once stop_prefix returns; the copy can go then.
    stop_prefix "$dir"
    remove_tree "$dir" || return 1
    # The last copy to go takes the folder with it.
    if [ -z "$(ls -A "$1" 2>/dev/null)" ]; then
        remove_tree "$1"
    fi
    return 0
}

case ${1:-} in
build) shift; build "$@" ;;
prefix | stop) [ $# = 3 ] && "$1" "$2" "$3" ;;
*) sed -n '2,9p' "$0"; exit 2 ;;
esac
