#!/bin/bash
# Test runs on one machine do not break each other, and an interrupted run stops at once and leaves
# nothing behind. Several full runs, so this runs only when asked, not from scripts/test.sh.
# Usage: tests/run_side_by_side.sh concurrent [--fresh-cache]
#          two clones of this tree's HEAD; scripts/test.sh in both at once, each with its default jobs,
#          and, while they run, scripts/run.sh /v in the first. All three must pass. With --fresh-cache
#          the runs start from an empty QUORBIT_CACHE, so that they race to make the Wine prefixes.
#        tests/run_side_by_side.sh interrupt
#          scripts/test.sh in a clone, stopped by Ctrl+C (SIGINT to its process group, as a terminal
#          sends it) once it runs Quorbit.exe under Wine; then again, stopped by SIGTERM to the script
#          alone. Each time it must end within STOP_BOUND seconds and leave no process behind.
# Its waits are shares of QUORBIT_LIMIT, the default limit of a command run by hand (scripts/lib/processes.sh).
set -uo pipefail
set -m  # each run in a process group of its own, with SIGINT not ignored, as from a terminal
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/setup.sh"
mode=${1:-}
work=$(mktemp -d)
# Every process started from here carries this word of the run's tag, so that whatever outlives its run
# can be found (scripts/lib/processes.py); each run started here adds one of its own.
mark=side-by-side-$$-$RANDOM
export QUORBIT_RUN_TAG="${QUORBIT_RUN_TAG:+$QUORBIT_RUN_TAG }$mark"
trap 'rm -rf "${work:?}"' EXIT
# How soon a run must have ended after Ctrl+C or SIGTERM: a bound measured on purpose.
STOP_BOUND=10

# A line per check, "ok" or "FAIL", and the counts at the end: a mode in which no check ran has failed.
passed=0 failed=0
pass() {
    passed=$((passed + 1))
    printf 'ok    %s\n' "$*"
}
fail() {
    failed=$((failed + 1))
    printf 'FAIL  %s\n' "$*"
}

# in_background NAME COMMAND...: starts COMMAND with a word of its own (MARK-NAME) in the tag; sets
# started_pid.
started_pid=''
in_background() {
    local name=$1
    shift
    (export QUORBIT_RUN_TAG="$QUORBIT_RUN_TAG $mark-$name" && exec "$@") &
    started_pid=$!
}

# ends_within PID NAME SECONDS: waits for the run NAME started here to end, at most SECONDS, and sets
# ended_status. One still there then is ended with all it started, and the wait has failed.
ended_status=''
ends_within() {
    local pid=$1 name=$2 limit=$3
    if wait_until "$limit" processes_ended "$pid"; then
        wait "$pid"
        ended_status=$?
        return 0
    fi
    end_tagged --grace 5 "$mark-$name"
    wait "$pid" 2>/dev/null
    ended_status=124
    return 1
}

# passed_in LOG TEST...: every TEST has passed in the ctest output of a test run.
passed_in() {
    local log=$1 test
    shift
    for test in "$@"; do
        grep -Eq "Test +#[0-9]+: ${test//./\\.} \.+ +Passed" "$log" 2>/dev/null || return 1
    done
}

clone() {  # folder
    git clone -q "$root" "$1" || { echo "cannot clone $root"; exit 1; }
}

# Processes that carry this script's mark, with their command lines.
leftovers() {
    local found
    found=$(tagged "$mark")
    [ -z "$found" ] || cut -c1-120 <<<"$found"
}
nothing_left() { [ -z "$(leftovers)" ]; }

# The run's own clean-up has ended; anything of it still there a moment later is left behind.
check_nothing_left() {  # label
    local left
    if wait_until 2 nothing_left; then
        pass "$1: no process of the run is left"
    else
        left=$(leftovers)
        fail "$1: processes left behind:"
        printf '%s\n' "$left"
        end_tagged "$mark"
    fi
}

concurrent() {
    local a=$work/a b=$work/b pid_a pid_b pid_run status_a status_b status_run
    [ "${1:-}" = --fresh-cache ] && export QUORBIT_CACHE=$work/cache
    clone "$a"
    clone "$b"
    printf 'two runs of scripts/test.sh at once, each with its default jobs (cache: %s)\n' \
        "${QUORBIT_CACHE:-/var/cache/quorbit}"
    in_background a bash -c 'cd "$1" && CI=true exec bash scripts/test.sh' - "$a" </dev/null >"$work/a.log" 2>&1
    pid_a=$started_pid
    in_background b bash -c 'cd "$1" && CI=true exec bash scripts/test.sh' - "$b" </dev/null >"$work/b.log" 2>&1
    pid_b=$started_pid
    # run.sh in the first tree once both runs are well under way (their Wine prefix copies are up).
    if ! wait_until --every 0.5 "$(limit_share 1)" passed_in "$work/a.log" wine.prefix64 ||
        ! wait_until --every 0.5 "$(limit_share 1/30)" passed_in "$work/b.log" wine.prefix64; then
        fail "the two runs did not both get their Wine prefixes up within $(limit_share 1) s"
    fi
    in_background run bash -c 'cd "$1" && exec bash scripts/run.sh /v' - "$a" </dev/null >"$work/run.out" 2>"$work/run.log"
    pid_run=$started_pid
    ends_within "$pid_run" run "$(limit_share 1/3)"
    status_run=$ended_status
    ends_within "$pid_a" a "$(limit_share 2)"
    status_a=$ended_status
    ends_within "$pid_b" b "$(limit_share 1/3)"
    status_b=$ended_status
    for run in a b; do
        grep -E '^[0-9]+ passed, [0-9]+ failed| passed only on a second try: ' "$work/$run.log" | sed "s/^/run $run: /"
    done
    [ "$status_a" = 0 ] && pass "first test run passed" || { fail "first test run: status $status_a"; cat "$work/a.log"; }
    [ "$status_b" = 0 ] && pass "second test run passed" || { fail "second test run: status $status_b"; cat "$work/b.log"; }
    if [ "$status_run" = 0 ] && cmp -s "$work/run.out" <(printf ' \xfe Windows version is 64 bit\r\n'); then
        pass "scripts/run.sh /v beside them: status 0 and the verbose line"
    else
        fail "scripts/run.sh /v beside them: status $status_run, output $(od -c "$work/run.out" | head -n 2)"
        cat "$work/run.log"
    fi
    check_nothing_left "after both runs"
    # Each run names its folder in the cache as it starts (run_start).
    local runs=${QUORBIT_CACHE:-/var/cache/quorbit}/runs left=()
    for name in $(sed -n 's/^\[quorbit\] run \([^:]*\): its Wine prefix copies in .*/\1/p' "$work/a.log" \
        "$work/b.log" "$work/run.log"); do
        [ -e "$runs/$name" ] || [ -e "$runs/$name.lock" ] && left+=("$name")
    done
    if [ ${#left[@]} -gt 0 ]; then
        fail "prefix copies or locks of these runs left in $runs: ${left[*]}"
    else
        pass "no prefix copy of the runs is left in the cache"
    fi
}

# A Quorbit.exe of the run is a Windows process now (Wine names it by its Windows path, or by its name).
quorbit_running() { leftovers | grep -Eq '^[0-9]+ ([A-Z]:\\[^ ]*\\)?Quorbit(64)?\.exe'; }

interrupt() {
    local tree=$work/tree signal pid start status wine_running
    clone "$tree"
    for signal in INT TERM; do
        in_background "$signal" bash -c 'cd "$1" && CI=true exec bash scripts/test.sh' - "$tree" \
            </dev/null >"$work/$signal.log" 2>&1
        pid=$started_pid
        # Once the Wine tests run (the prefixes are up, the exe is built), the heaviest moment to stop.
        if ! wait_until --every 0.5 "$(limit_share 1)" passed_in "$work/$signal.log" wine.prefix64 wine.prefix32 build.windows; then
            fail "SIG$signal: the run did not get to its Wine tests within $(limit_share 1) s; its output:"
            tail -n 20 "$work/$signal.log"
            ends_within "$pid" "$signal" 1
            continue
        fi
        # ... and once a Quorbit.exe of the run is running under Wine.
        wait_until "$(limit_share 1/6)" quorbit_running
        wine_running=$(leftovers | grep -c 'wine')
        printf '  Wine processes of the run at the signal: %s\n' "$wine_running"
        [ "$wine_running" -gt 0 ] || fail "SIG$signal: no Wine process of the run was running when the signal came"
        start=$(date +%s%N)
        if [ "$signal" = INT ]; then
            kill -INT -- "-$pid"  # the whole process group, as Ctrl+C in a terminal
        else
            kill -TERM "$pid"     # the script alone, as a CI's time limit would
        fi
        ends_within "$pid" "$signal" "$(limit_share 1/30)"
        status=$ended_status
        ms=$((($(date +%s%N) - start) / 1000000))
        if [ "$ms" -le $((STOP_BOUND * 1000)) ]; then
            pass "SIG$signal: the run ended after $ms ms with status $status"
        else
            fail "SIG$signal: the run took $ms ms to end (status $status)"
        fi
        check_nothing_left "SIG$signal"
        tail -n 3 "$work/$signal.log" | sed 's/^/  /'
    done
}

case $mode in
concurrent) concurrent "${2:-}" ;;
interrupt) interrupt ;;
*) sed -n '2,13p' "$0"; exit 2 ;;
esac
printf 'side by side: %d passed, %d failed\n' "$passed" "$failed"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
