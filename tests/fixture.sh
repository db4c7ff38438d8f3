#!/bin/bash
# The test run's fixtures: builds copied into the run's folder, and the run's Wine prefix copies.
# Usage: fixture.sh build RUN_BIN PRESET...   builds each preset and copies what the tests use into
#                                             RUN_BIN/PRESET, under the preset's build lock
#        fixture.sh prefix PREFIXES BITS      copies the cached BITS-bit prefix into PREFIXES/wineBITS
#                                             and starts its server, which then serves the whole run
#        fixture.sh wine10 PREFIXES BITS      the same with Wine 10 from the Debian 13 root, into PREFIXES/wine10-BITS;
#                                             makes the root and its cached prefix first if need be
#        fixture.sh checker PREFIXES BITS [10] a copy of the cached BITS-bit prefix (Wine 10's with 10) for the 32-bit
#                                             checker alone, into PREFIXES/wineBITS-check (wine10-BITS-check), not
#                                             started: the checker's driver starts it on the checker's display
#        fixture.sh lived-in PREFIXES RUN_BIN  copies the cached 64-bit prefix into PREFIXES/wine64-lived, kept
#                                             as people keep machines, and starts its server
#        fixture.sh stop PREFIXES BITS        stops that copy's server and removes the copy (BITS 64-lived, 10-64,
#                                             32-check, 10-32-check and so on: that one)
# Run from CTest through tests/in_run.sh, which gives the run's folders.
set -uo pipefail
source "$(dirname "$0")/../scripts/setup.sh"

# What the tests of a run use from each build, as paths inside its build folder.
declare -A used_from=(
    [windows-i686]="Quorbit.exe version.txt tests/wine_tools/hostile_launcher.exe tests/wine_tools/quorbit_check.exe
        tests/wine_tools/failing_find.exe"
    [windows-x86_64]="Quorbit.exe tests/wine_tools/console_dump.exe tests/wine_tools/hostile_launcher.exe
        tests/wine_tools/standin_pass.exe tests/wine_tools/standin_errors.exe tests/wine_tools/standin_mode.exe
        tests/wine_tools/standin_verbose.exe tests/wine_tools/standin_hang.exe"
    [host]="tests/unit/unit_tests"
    [host-asan]="tests/unit/unit_tests"
    [fuzz]="tests/fuzz/fuzz_arguments tests/fuzz/fuzz_keys tests/fuzz/fuzz_pager tests/fuzz/make_fuzz_seeds"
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

# A copy of a cached prefix in the run's folder, made by COPY (copy_prefix, copy_wine10_prefix), its server started.
start_copy() {  # folder of the run's copies, bits, the copy's folder, COPY, what is copied
    local dir=$3
    QUORBIT_RUN_PREFIXES=$1 reap_dead_runs
    claim_prefixes "$1" || return 1
    say "copying $5 into $dir and starting it"
    "$4" "$2" "$dir" && warm_prefix "$dir"
}

prefix() {  # folder of the run's copies, bits
    need_i386_binfmt && start_copy "$1" "$2" "$1/wine$2" copy_prefix "the cached $2-bit prefix"
}

# A copy of the Debian 13 root's prefix, every Wine program in it Wine 10's. The 32-bit loader is the same kind
# of program as this machine's own, so need_i386_binfmt asks this machine's, before Wine 10 is in use.
wine10() {  # folder of the run's copies, bits
    need_i386_binfmt || return 1
    use_wine10
    start_copy "$1" "$2" "$1/wine10-$2" copy_wine10_prefix "the Debian 13 root's $2-bit Wine 10 prefix"
}

# A copy that only the 32-bit checker uses, which its driver (tests/e2e/run_windows_check.sh) starts itself: the
# consoles that the checker allocates need the copy's default desktop born on the checker's X display, and a
# copy that other tests share has had programs started without one. Not started here, so that its first server
# and desktop are the driver's.
checker() {  # folder of the run's copies, bits[, 10]
    local copy=copy_prefix name=wine$2-check what="the cached $2-bit prefix"
    need_i386_binfmt || return 1
    if [ "${3:-}" = 10 ]; then
        use_wine10
        copy=copy_wine10_prefix name=wine10-$2-check what="the Debian 13 root's $2-bit Wine 10 prefix"
    fi
    QUORBIT_RUN_PREFIXES=$1 reap_dead_runs
    claim_prefixes "$1" || return 1
    say "copying $what into $1/$name for the checker alone"
    "$copy" "$2" "$1/$name"
}

# The 64-bit prefix as people keep machines: the console defaults of Windows 10 and 11 (a 120x30 window over a
# 9001-row buffer), and another find.exe, one that fails, first on PATH in a folder as Git for Windows has it.
lived_in() {  # folder of the run's copies, the run's bin folder
    local dir=$1/wine64-lived tools
    need_i386_binfmt || return 1
    QUORBIT_RUN_PREFIXES=$1 reap_dead_runs
    claim_prefixes "$1" || return 1
    say "copying the cached 64-bit prefix into $dir, with the console defaults and the PATH of a machine in use"
    copy_prefix 64 "$dir" || return 1
    tools="$dir/drive_c/Program Files/Git/usr/bin"
    mkdir -p "$tools" && cp "$2/windows-i686/tests/wine_tools/failing_find.exe" "$tools/find.exe" || return 1
    # One cmd.exe for the three values: each Wine process start costs seconds here. (Not "A || exit": Wine's cmd
    # runs what follows || whatever A returned.)
    printf '%s\r\n' '@echo off' \
        'reg add "HKCU\Console" /v WindowSize /t REG_DWORD /d 0x001e0078 /f >nul' 'if errorlevel 1 exit /b 1' \
        'reg add "HKCU\Console" /v ScreenBufferSize /t REG_DWORD /d 0x23290078 /f >nul' 'if errorlevel 1 exit /b 1' \
        'reg add "HKLM\System\CurrentControlSet\Control\Session Manager\Environment" /v PATH /t REG_EXPAND_SZ /d "C:\Program Files\Git\usr\bin;%%SystemRoot%%\system32;%%SystemRoot%%;%%SystemRoot%%\system32\wbem" /f >nul' \
        'if errorlevel 1 exit /b 1' >"$dir/drive_c/lived-in.bat" || return 1
    limited "$(limit_share 1/2)" "the lived-in settings' cmd.exe" \
        env WINEPREFIX="$dir" WINEDEBUG=-all "$(wine_loader 64)" cmd /c 'C:\lived-in.bat' </dev/null || {
        say "could not set the console defaults and PATH in $dir"
        return 1
    }
    warm_prefix "$dir"
}

stop() {  # folder of the run's copies, bits
    local dir=$1/wine$2
    case $2 in 10-*) use_wine10 ;; esac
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
prefix | wine10 | stop) [ $# = 3 ] && "$1" "$2" "$3" ;;
checker) [ $# = 3 ] || [ $# = 4 ] && checker "$2" "$3" "${4:-}" ;;
lived-in) [ $# = 3 ] && lived_in "$2" "$3" ;;
*) sed -n '2,16p' "$0"; exit 2 ;;
esac
