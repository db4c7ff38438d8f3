#!/bin/bash
# quorbit_check.exe, the checks as one Windows program, under Wine in one prefix copy: with an X display of
# its own, so that the help's console of its own (CREATE_NEW_CONSOLE) gets a window; its output in the log,
# its JUnit file where asked, and its status passed through.
# Usage: run_windows_check.sh CHECK_EXE QUORBIT_EXE PREFIX BITS JUNIT [CHECK_ARGUMENT...]
#   BITS: 64 or 32, the answer that is right in PREFIX (given to the checker as --expect);
#   CHECK_ARGUMENTS go to the checker before Quorbit.exe's path (--only cli, say). Unless they hold a
#   --deadline or a --run-limit of their own, the checker gets both as shares of this run's limit
#   (QUORBIT_LIMIT): a loaded machine starts Wine's processes far more slowly than Windows does, and the
#   checker's own 50 s and 15 s are for Windows. --own-limits (this script's, not passed on) leaves the
#   checker's own in force. --undisplayed-start-first (this script's too) first starts a Wine program
#   without DISPLAY in PREFIX and leaves it running, as another test may have, which the checker's start on
#   the default desktop must outlast.
# Prints "quorbit_check.exe ran for N s" (Wine's start of it included) before the status line, and fails when its
# JUnit file does not name the SHA-256 of QUORBIT_EXE as that of the exe it ran.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/scripts/setup.sh"
source "$root/tests/lib/console.sh"
check=$1
exe=$2
prefix=$3
bits=$4
junit=$5
shift 5

# The checker's work ends by its deadline, three fifths of the limit; Wine's start of it, its last runs and
# the check of what it left running fit in the rest: Wine itself is ended (limited) at seventeen twentieths.
wine_limit=$(limit_share 17/20)
limits=(--deadline "$(limit_share 3/5)" --run-limit "$(limit_share 3/20)")
given=()
undisplayed_first=''
for argument in "$@"; do
    case $argument in
    --own-limits) limits=() ;;
    --undisplayed-start-first) undisplayed_first=1 ;;
    --deadline | --run-limit)
        limits=()
        given+=("$argument")
        ;;
    *) given+=("$argument") ;;
    esac
done
set -- "${limits[@]}" "${given[@]}"
printf 'limits: QUORBIT_LIMIT %s s; Wine ended at %s s; the checker gets %s\n' "$QUORBIT_LIMIT" "$wine_limit" \
    "${limits[*]:-its own or those given}"

# did_not_run WHY: the checker never started, and this one line says why (tests/e2e/conftest.py reports it as it is).
did_not_run() {
    printf 'quorbit_check.exe did not run: %s\n' "$*"
    exit 1
}

need_packages xvfb || did_not_run "Xvfb could not be installed"

work=$(mktemp -d) || did_not_run "no work folder"
trap 'cs_cleanup; rm -rf "${work:?}"' EXIT
trap 'cs_say "interrupted"; exit 1' TERM INT

# Wine's Z: drive is the Linux root.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

mkdir -p "$(dirname "$junit")" && rm -f "$junit" || did_not_run "its JUnit file $junit could not be made way for"
arguments=(--expect "$bits" --junit "$(windows_path "$junit")" "$@" "$(windows_path "$(realpath "$exe")")")

cs_init "$work" "$prefix" || did_not_run "the console harness could not be set up in $work"
cs_start_display || did_not_run "no X display for its consoles: Xvfb did not start (above)"

# The checker's status is what Windows says it was, written by the batch file that runs it: the status of
# Wine's loader is not (explorer's stands in for it in the 64-bit prefix, and under a heavy load a 32-bit
# loader that had printed the checker's summary ended with SIGKILL, 137, as the checker exited).
{
    printf '@echo off\r\n"%s"' "$(windows_path "$(realpath "$check")")"
    printf ' "%s"' "${arguments[@]}"
    printf ' >"%s" 2>&1\r\n' "$(windows_path "$work/check.txt")"
    printf '>"%s" echo %%ERRORLEVEL%%\r\n' "$(windows_path "$work/status.txt")"
} >"$work/check.bat"

if [ "$bits" = 64 ]; then
    # Other tests run in this prefix copy at the same time (the console window's), so the checker gets a
    # desktop of its own on this display, as console sessions do. A process without DISPLAY holds the
    # prefix's default desktop first.
    cs_start_keeper || did_not_run "Wine's cmd did not start in $prefix to hold its default desktop (above)"
    started=$EPOCHREALTIME
    (cd "$work" && limited "$wine_limit" "quorbit_check.exe under Wine" env DISPLAY="$CS_DISPLAY" WINEPREFIX="$prefix" \
        WINEDEBUG=-all "$CS_WINE" explorer "/desktop=$CS_TAG-check,1024x768" cmd /c check.bat \
        </dev/null >"$work/wine.log" 2>&1) &
    CS_SESSION_PID=$!
    # Explorer stays while its desktop has windows; the checker's end is the status file.
    wait_until "$wine_limit" eval '[ -s "$work/status.txt" ] || cs_session_over'
else
    if [ -n "$undisplayed_first" ]; then
        mkdir -p "$work/undisplayed" && WINEDEBUG=-all start_prefix_keeper 32 "$prefix" "$work/undisplayed" ||
            did_not_run "the Wine program to start without a display first did not start in $prefix (above)"
    fi
    # The 32-bit explorer's own desktop dies under qemu here (an illegal instruction in one of its new
    # threads, then X's BadWindow for every console window), so the checker uses the prefix's default
    # desktop, which must be born on this display: the copy's server, which the fixture and the tests before
    # this one started without DISPLAY, goes first, with every desktop it had (fresh_prefix_server). Nothing
    # else runs in this prefix copy meanwhile (RESOURCE_LOCK prefix32), and the fixture's server comes back
    # once the checker is done.
    fresh_prefix_server "$prefix" || did_not_run "the server of $prefix could not be stopped (above)"
    started=$EPOCHREALTIME
    (cd "$work" && limited "$wine_limit" "quorbit_check.exe under Wine" env DISPLAY="$CS_DISPLAY" WINEPREFIX="$prefix" \
        WINEDEBUG=-all wine cmd /c check.bat </dev/null >"$work/wine.log" 2>&1) &
    CS_SESSION_PID=$!
    wait "$CS_SESSION_PID"
fi
status=$(tr -dc '0-9' <"$work/status.txt" 2>/dev/null)
[ -n "$status" ] || status=125
seconds=$(printf '%s' "$EPOCHREALTIME $started" | awk '{ printf "%.1f", $1 - $2 }')

# What the checker left running: every run it started ends with it or before (its job, or its process tree ended
# by hand), however it was bounded. Wine's processes take a moment to go once ended.
left_running() {
    local line found
    found=$(tagged "$CS_TAG")
    while IFS= read -r line; do
        case $line in
        *Quorbit.exe* | *standin_*.exe* | *checks[12].bat* | *--interrupt-probe*) printf '%s\n' "${line:0:200}" ;;
        esac
    done <<<"$found"
}
nothing_left_running() { [ -z "$(left_running)" ]; }

tr -d '\r' <"$work/check.txt" 2>/dev/null
printf 'quorbit_check.exe ran for %s s\n' "$seconds"
# A checker that died on its way (a killed Wine process ends with status 0 here) has no summary line.
if ! tr -d '\r' <"$work/check.txt" 2>/dev/null | grep -qE '^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$'; then
    printf 'FAIL quorbit_check.exe ended without its summary (status %s); what Wine said:\n' "$status"
    sed 's/^/  /' "$work/wine.log"
    [ "$status" = 0 ] && status=1
fi
# They go, however loaded the machine: the wait takes a part of what is left of the limit.
if ! wait_until "$(limit_left 1/4)" nothing_left_running; then
    printf 'FAIL quorbit_check.exe left processes running:\n'
    left_running | sed 's/^/  /'
    [ "$status" = 0 ] && status=1
fi
# The copy as the fixture left it, for the tests that follow: its server up for good, started without DISPLAY,
# and nothing of the checker's desktop, whose display ends with this script.
if [ "$bits" = 32 ]; then
    why=$({ fresh_prefix_server "$prefix" && warm_prefix "$prefix"; } 2>&1 >/dev/null)
    restarted=$?
    printf '%s\n' "$why" | grep -v '^$' >&2
    if [ "$restarted" != 0 ]; then
        printf 'FAIL the server of %s did not start again after the checker: %s\n' "$prefix" \
            "$(printf '%s\n' "$why" | grep '^\[quorbit\]' | tail -n 1 | sed 's/^\[quorbit\] //')"
        status=1
    fi
fi
if [ ! -s "$junit" ]; then
    printf 'FAIL quorbit_check.exe wrote no JUnit file %s\n' "$junit"
    [ "$status" = 0 ] && status=1
else
    # Its record of the bytes it ran, as the release's publishing step reads it, must be this exe's SHA-256.
    recorded=$(/usr/bin/python3 "$root/scripts/released_exe.py" ran "$junit")
    given=$(sha256sum <"$exe")
    if [ "${recorded%% *}" != "${given%% *}" ]; then
        printf 'FAIL quorbit_check.exe recorded %s as the exe it ran, not %s of %s\n' "${recorded:-nothing}" \
            "${given%% *}" "$exe"
        [ "$status" = 0 ] && status=1
    else
        printf 'quorbit_check.exe recorded the SHA-256 of the exe it was given: %s\n' "${given%% *}"
    fi
fi
printf 'quorbit_check.exe status %s\n' "$status"
exit "$status"
