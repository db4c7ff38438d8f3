#!/bin/bash
# Runs one CTest test of the test run: under its own time limit, its output kept in the run's folder.
# Usage: in_run.sh NAME SECONDS [--cpu NICE] COMMAND [ARGUMENT...]
#   In COMMAND and its arguments, @run@ stands for the run's folder (logs, junit.xml, the run's
#   copies of what the builds made in bin/, the release in dist/) and @prefixes@ for the folder of
#   the run's Wine prefix copies. scripts/test.sh sets both for each run
#   (QUORBIT_TEST_LOGS, QUORBIT_RUN_PREFIXES). When ctest runs on its own, they are
#   build/test-logs/ctest and a folder in the prefix cache named after this tree.
# The limit is the test's own, a little under CTest's TIMEOUT: CTest ends a test that runs out with
# SIGKILL, which leaves its children and its clean-up undone; timeout -k ends the command with TERM
# first and says so.
# --cpu runs the command in a scheduling group of its own with that nice: a larger (below 0) or smaller
# share of the processor than the run's other tests (with_cpu_share, scripts/lib/processes.sh).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=${1:?test name}
limit=${2:?time limit in seconds}
shift 2
share=()
if [ "${1:-}" = --cpu ]; then
    share=(bash -c 'source "$0" && with_cpu_share "$@"' "$root/scripts/setup.sh" "${2:?nice}")
    shift 2
fi

if [ -z "${QUORBIT_TEST_LOGS:-}" ]; then
    export QUORBIT_TEST_LOGS=$root/build/test-logs/ctest
fi
if [ -z "${QUORBIT_RUN_PREFIXES:-}" ]; then
    # The ctest process that started this owns the copies: a later run removes them once it is gone.
    export QUORBIT_RUN_PREFIXES=${QUORBIT_CACHE:-/var/cache/quorbit}/runs/ctest-$(printf '%s' "$root" | cksum | cut -d' ' -f1)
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
start=$SECONDS
timeout -k 20 "$limit" "${share[@]}" "${command[@]}" </dev/null >"$log" 2>&1
status=$?
case $status in
0) ;;
124 | 137) printf '%s: timed out after %s s\n' "$name" "$limit" >>"$log" ;;
*) printf '%s: exit status %s after %s s\n' "$name" "$status" $((SECONDS - start)) >>"$log" ;;
esac
# For CTest's own record (JUnit, --output-on-failure).
cat "$log"
exit "$status"
