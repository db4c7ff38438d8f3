#!/bin/bash
# Test runs on one machine do not break each other, and an interrupted run stops at once and leaves
# nothing behind. Several full runs, so this runs only when asked, not from scripts/test.sh.
# Usage: tests/run_side_by_side.sh concurrent [--fresh-cache]
#          two clones of this tree's HEAD; scripts/test.sh -j 3 in both at once and, while they run,
#          scripts/run.sh /v in the first. All three must pass. With --fresh-cache the runs start
#          from an empty QUORBIT_CACHE, so that they race to make the Wine prefixes.
#        tests/run_side_by_side.sh interrupt
#          scripts/test.sh in a clone, stopped by Ctrl+C (SIGINT to its process group, as a terminal
#          sends it) once it runs Quorbit.exe under Wine; then again, stopped by SIGTERM to the script
#          alone. Each time it must end within 10 s and leave no process behind.
set -uo pipefail
set -m  # each run in a process group of its own, with SIGINT not ignored, as from a terminal
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tests/e2e/wine_cases.sh"  # and scripts/setup.sh with it
mode=${1:-}
work=$(mktemp -d)
# Every process started from here carries this, so that whatever outlives its run can be found.
export QUORBIT_SIDE_BY_SIDE=side-by-side-$$-$RANDOM
trap 'rm -rf "${work:?}"' EXIT

# ends_within PID SECONDS: waits for a run started here to end, at most SECONDS, and sets
# ended_status. One still there then is ended with its process group, and the wait has failed.
ended_status=''
ends_within() {
    local pid=$1 limit=$2
    if wait_until "$limit" processes_ended "$pid"; then
        wait "$pid"
        ended_status=$?
        return 0
    fi
    # shellcheck disable=SC2046  # one pid a word
    end_processes --grace 5 $(pgrep -g "$pid") "$pid"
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
    local pid
    for pid in $(pids_with "QUORBIT_SIDE_BY_SIDE=$QUORBIT_SIDE_BY_SIDE"); do
        printf '%s %s\n' "$pid" "$(command_line "$pid" | cut -c1-120)"
    done
}

check_nothing_left() {  # label
    local left
    sleep 1
    left=$(leftovers)
    if [ -z "$left" ]; then
        pass "$1: no process of the run is left"
    else
        fail "$1: processes left behind:"
        printf '%s\n' "$left"
        kill -KILL $(cut -d' ' -f1 <<<"$left") 2>/dev/null
    fi
}

concurrent() {
    local a=$work/a b=$work/b pid_a pid_b pid_run status_a status_b status_run
    [ "${1:-}" = --fresh-cache ] && export QUORBIT_CACHE=$work/cache
    clone "$a"
    clone "$b"
    printf 'two runs of scripts/test.sh at once (cache: %s)\n' "${QUORBIT_CACHE:-/var/cache/quorbit}"
    # Each with 3 tests at once, so that the two together load the machine about as one run does (5):
    # at 5 each, single runs of Quorbit.exe under emulation outran the timed Wine tests' limits, which
    # says nothing of whether two runs keep out of each other's way.
    (cd "$a" && CI=true exec bash scripts/test.sh -j 3) </dev/null >"$work/a.log" 2>&1 &
    pid_a=$!
    (cd "$b" && CI=true exec bash scripts/test.sh -j 3) </dev/null >"$work/b.log" 2>&1 &
    pid_b=$!
    # run.sh in the first tree once both runs are well under way (their Wine prefix copies are up).
    if ! wait_until --every 0.5 1800 passed_in "$work/a.log" wine.prefix64 ||
        ! wait_until --every 0.5 60 passed_in "$work/b.log" wine.prefix64; then
        fail "the two runs did not both get their Wine prefixes up within 30 minutes"
    fi
    (cd "$a" && exec bash scripts/run.sh /v) </dev/null >"$work/run.out" 2>"$work/run.log" &
    pid_run=$!
    ends_within "$pid_run" 600
    status_run=$ended_status
    ends_within "$pid_a" 3600
    status_a=$ended_status
    ends_within "$pid_b" 600
    status_b=$ended_status
    for run in a b; do
        grep -E '^[0-9]+ passed, [0-9]+ failed' "$work/$run.log" | sed "s/^/run $run: /"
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
    if [ -n "$(ls -A "${QUORBIT_CACHE:-/var/cache/quorbit}/runs" 2>/dev/null)" ]; then
        fail "prefix copies left in ${QUORBIT_CACHE:-/var/cache/quorbit}/runs: $(ls "${QUORBIT_CACHE:-/var/cache/quorbit}/runs")"
    else
        pass "no prefix copy is left in the cache"
    fi
}

interrupt() {
    local tree=$work/tree signal pid start status wine_running
    clone "$tree"
    for signal in INT TERM; do
        (cd "$tree" && CI=true exec bash scripts/test.sh) </dev/null >"$work/$signal.log" 2>&1 &
        pid=$!
        # Once the Wine tests run (the prefixes are up, the exe is built), the heaviest moment to stop.
        if ! wait_until --every 0.5 1800 passed_in "$work/$signal.log" wine.prefix64 wine.prefix32 build.windows; then
            fail "SIG$signal: the run did not get to its Wine tests within 30 minutes; its output:"
            tail -n 20 "$work/$signal.log"
            ends_within "$pid" 1
            continue
        fi
        sleep 5
        wine_running=$(leftovers | grep -c 'wine')
        printf '  Wine processes of the run at the signal: %s\n' "$wine_running"
        [ "$wine_running" -gt 0 ] || fail "SIG$signal: no Wine process of the run was running when the signal came"
        start=$(date +%s%N)
        if [ "$signal" = INT ]; then
            kill -INT -- "-$pid"  # the whole process group, as Ctrl+C in a terminal
        else
            kill -TERM "$pid"     # the script alone, as a CI's time limit would
        fi
        ends_within "$pid" 60
        status=$ended_status
        ms=$((($(date +%s%N) - start) / 1000000))
        if [ "$ms" -le 10000 ]; then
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
summary "side by side"
