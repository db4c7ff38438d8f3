#!/bin/bash
# Runs the tests: installs what they need, then runs them with CTest in the "run" tree (build/run),
# where every check is a test and the builds and Wine prefix copies are fixtures.
#   scripts/test.sh                 every test
#   scripts/test.sh CTEST_ARGS...   only the tests that ctest chooses with them (-R, -E, -L,
#                                   --rerun-failed, --repeat until-fail:N, -j ...), with the fixtures
#                                   they need; a choice that matches no test is an error
# Each run has a folder, build/test-logs/<run>: every test's log, junit.xml, and the run's own copies
# of what it built and released. At the end come the whole log of every test that failed and the
# line "N passed, N failed". Ctrl+C or SIGTERM ends the run and every process it started.
# QUORBIT_FUZZ_SECONDS (60): how long each fuzz target runs after its corpus; 0 replays the corpus only.
# QUORBIT_PROFILE=1: each test's log ends with the processor-seconds it used, and the end lists them (tests/in_run.sh).
set -uo pipefail
source "$(dirname "$0")/setup.sh"

# Before CMake, which is one of them: everything any test needs, so that a run chosen with -L or -R
# needs nothing more, and a later one neither.
need_packages "${build_packages[@]}" "${wine_packages[@]}" "${test_packages[@]}" "${process_packages[@]}" \
    "${node_packages[@]}" || exit 1
# Where this machine's own Wine is older than 10, the run adds Wine 10 from a Debian 13 root that it makes once.
if wine10_root_needed; then
    need_packages "${wine10_host_packages[@]}" || exit 1
fi
# Without it the Wine tests fail, and say so; the host tests and fuzzers still run.
need_i386_binfmt || say "32-bit Wine does not start on this machine: the Wine tests will fail"
# The linters from the npm registry; without them the lint tests fail, and say so.
need_node_tools >/dev/null || say "the npm test tools are missing: the lint tests will fail"

run_start test || exit 1
# When the run began, for the profile's times of each test (QUORBIT_PROFILE).
export QUORBIT_RUN_BEGAN=$EPOCHSECONDS
logs=$QUORBIT_ROOT/build/test-logs/$QUORBIT_RUN_ID
export QUORBIT_TEST_LOGS=$logs
mkdir -p "$logs" || exit 1
QUORBIT_RUN_LOG=$logs/run-end.log
# build/test-logs/latest names the folder of the run that started last (CI uploads it).
ln -sfn "$QUORBIT_RUN_ID" "$QUORBIT_ROOT/build/test-logs/latest"
# Older runs' folders, but the last few (and the one that ctest run on its own keeps).
ls -1dt "$QUORBIT_ROOT"/build/test-logs/test-*/ 2>/dev/null | tail -n +6 | while read -r old; do
    remove_tree "$old"
done
say "run $QUORBIT_RUN_ID: logs in $logs"

if ! (cd "$QUORBIT_ROOT" && cmake --preset run) >"$logs/configure.log" 2>&1; then
    cat "$logs/configure.log" >&2
    say "cmake --preset run failed"
    exit 1
fi

# In the background, so that Ctrl+C and SIGTERM reach this shell's traps at once, not only when
# ctest has ended (the clean-up then ends ctest and everything the run started).
(cd "$QUORBIT_ROOT" && exec ctest --preset run --output-junit "$logs/junit.xml" "$@") &
wait $!
ctest_status=$?

# The whole log of every test that failed or could not run, then the counts.
/usr/bin/python3 "$QUORBIT_ROOT/scripts/test_summary.py" "$logs" "$SECONDS" "$ctest_status"
