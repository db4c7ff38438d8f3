#!/bin/bash
# Runs every test: host unit tests, then Quorbit.exe under Wine in a 64-bit and a 32-bit prefix.
set -uo pipefail
source "$(dirname "$0")/setup.sh"
set -e
need_build_tools
need_wine
prefix64=$(need_prefix 64)
prefix32=$(need_prefix 32)
set +e
# In CI nothing may outlive the run; on a developer's machine other Wine work may share the prefixes.
[ "${CI:-}" = true ] && trap stop_wine EXIT

results=()
failures=0
step() {  # name, command...
    local name=$1
    shift
    say "test: $name"
    if "$@"; then
        results+=("ok    $name")
    else
        results+=("FAIL  $name")
        failures=$((failures + 1))
    fi
}

host_unit_tests() {
    build_preset host >/dev/null && (cd "$QUORBIT_ROOT" && ctest --preset host --output-on-failure | tail -n 5)
}

build_windows() {
    i686=$(build_preset windows-i686) && x86_64=$(build_preset windows-x86_64)
}

step "host unit tests" host_unit_tests
step "windows builds" build_windows
exe=$QUORBIT_ROOT/build/windows-i686/Quorbit.exe
e2e=$QUORBIT_ROOT/tests/e2e
step "command-line cases under Wine" "$e2e/run_cli_cases.sh" "$exe" "$prefix64" "$prefix32"
step "help's example batch file under Wine" "$e2e/run_batch_example.sh" "$exe" "$prefix64" "$prefix32"
step "long arguments under Wine" "$e2e/run_long_arguments.sh" "$exe" "$prefix64"

printf '\n'
printf '%s\n' "${results[@]}"
printf '%d passed, %d failed\n' $((${#results[@]} - failures)) "$failures"
[ "$failures" = 0 ]
