#!/bin/bash
# Runs one CTest test of the test run: under its one limit, its output kept in the run's folder.
# Usage: in_run.sh NAME SECONDS [--cpu NICE] COMMAND [ARGUMENT...]
#   In COMMAND and its arguments, @run@ stands for the run's folder (logs, junit.xml, the run's
#   copies of what the builds made in bin/, the release in dist/) and @prefixes@ for the folder of
#   the run's Wine prefix copies. scripts/test.sh sets both for each run
#   (QUORBIT_TEST_LOGS, QUORBIT_RUN_PREFIXES). When ctest runs on its own, they are
#   build/test-logs/ctest and a folder in the prefix cache named after this tree, which that ctest
#   holds (hold_run, scripts/lib/runs.sh) once a prefix fixture has made it.
# SECONDS is the test's limit as tests/CMakeLists.txt registers it, the one number of the test: the
# command gets it as QUORBIT_LIMIT and takes every limit of its own from it (limit_share in
# scripts/lib/processes.sh, the fixtures of tests/conftest.py). At the limit the command and everything
# it started are ended (limited: SIGTERM, SIGKILL a tenth of the limit later; CTest's TIMEOUT comes a
# fifth of it later, and would skip this clean-up), and the log says so and what was still running.
# Ctrl+C or SIGTERM ends the same, so a ctest run by hand leaves no Wine process of its tests behind.
# QUORBIT_PROFILE=1: the log ends with the processor-seconds that the test and all it started used
# (cpu_account_start, scripts/lib/processes.sh), which the run's summary gathers.
# --cpu runs the command in a scheduling group of its own with that nice: a larger (below 0) or smaller
# share of the processor than the run's other tests (with_cpu_share, scripts/lib/processes.sh).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/setup.sh"
name=${1:?test name}
limit=${2:?time limit in seconds}
shift 2
share=()
if [ "${1:-}" = --cpu ]; then
    share=(with_cpu_share "${2:?nice}")
    shift 2
fi
export QUORBIT_LIMIT=$limit QUORBIT_TEST_NAME=$name

if [ -z "${QUORBIT_TEST_LOGS:-}" ]; then
    export QUORBIT_TEST_LOGS=$root/build/test-logs/ctest
fi
if [ -z "${QUORBIT_RUN_PREFIXES:-}" ]; then
    # The ctest process that started this owns the copies (tests/fixture.sh).
    export QUORBIT_RUN_PREFIXES=$QUORBIT_CACHE/runs/ctest-$(printf '%s' "$root" | cksum | cut -d' ' -f1)
    export QUORBIT_RUN_OWNER=$PPID
fi
mkdir -p "$QUORBIT_TEST_LOGS"

command=()
for argument in "$@"; do
    argument=${argument//@run@/$QUORBIT_TEST_LOGS}
    command+=("${argument//@prefixes@/$QUORBIT_RUN_PREFIXES}")
done

# Into the log file, not through a pipe: whatever the command leaves running (a Wine service, say)
# then holds that file, and CTest, which waits for its pipe to close, does not wait for it too.
log=$QUORBIT_TEST_LOGS/$name.log
# A signal means stop now: what the test runs gets end_tagged's short grace, not a share of its limit.
trap 'say "$name: stopped by a signal after $SECONDS s; ending what it runs" >>"$log" 2>&1
    end_tagged "$limited_tag" >>"$log" 2>&1; cat "$log"; exit 143' TERM INT
printf '%s: its limit %s s (tests/CMakeLists.txt), QUORBIT_LIMIT for all inside; SIGKILL %s s later\n' \
    "$name" "$limit" "$(grace_of "$limit")" >"$log"
[ -z "${QUORBIT_PROFILE:-}" ] || cpu_account_start "$name"
limited "$limit" "the test $name (its limit in tests/CMakeLists.txt)" "${share[@]}" "${command[@]}" </dev/null >>"$log" 2>&1
status=$?
if [ -n "$cpu_group" ]; then
    # Read before the shell leaves the group: what a daemon of the test's uses later is not the test's.
    printf '%s: used %s processor-seconds in %s s, from %s s of the run\n' "$name" "$(cpu_account_seconds "$cpu_group")" \
        "$SECONDS" "$((EPOCHSECONDS - SECONDS - ${QUORBIT_RUN_BEGAN:-$((EPOCHSECONDS - SECONDS))}))" >>"$log"
    cpu_account_end "$cpu_group"
fi
case $status in
0) ;;
124) printf '%s: ended by its limit of %s s, registered in tests/CMakeLists.txt\n' "$name" "$limit" >>"$log" ;;
*) printf '%s: exit status %s after %s s\n' "$name" "$status" "$SECONDS" >>"$log" ;;
esac
# For CTest's own record (JUnit, --output-on-failure).
cat "$log"
exit "$status"
