#!/bin/bash
# Runs every test: host unit tests, then Quorbit.exe under Wine in a 64-bit and a 32-bit prefix.
set -uo pipefail
source "$(dirname "$0")/setup.sh"
set -e
need_build_tools
need_wine
need_packages python3
prefix64=$(need_prefix 64)
prefix32=$(need_prefix 32)
# The servers are kept alive for the whole run, and nothing may outlive it.
trap stop_wine EXIT
say "starting Wine in both prefixes"
warm_prefix "$prefix64"
warm_prefix "$prefix32"
set +e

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

host_sanitized_unit_tests() {
    build_preset host-asan >/dev/null && (cd "$QUORBIT_ROOT" && ctest --preset host-asan --output-on-failure | tail -n 3)
}

# The kept corpora replayed, then each target fuzzed for QUORBIT_FUZZ_SECONDS (60) more.
fuzz_targets() {
    local build
    need_packages clang libclang-rt-14-dev && build=$(build_preset fuzz) &&
        (cd "$QUORBIT_ROOT" && ctest --preset fuzz --output-on-failure | tail -n 3) &&
        "$QUORBIT_ROOT/tests/fuzz/run_fuzzers.sh" "$build/tests/fuzz" "${QUORBIT_FUZZ_SECONDS:-60}"
}

step "host unit tests" host_unit_tests
step "host unit tests under ASan and UBSan" host_sanitized_unit_tests
step "fuzz targets" fuzz_targets
step "windows builds" build_windows
exe=$QUORBIT_ROOT/build/windows-i686/Quorbit.exe
e2e=$QUORBIT_ROOT/tests/e2e
step "command-line cases under Wine" "$e2e/run_cli_cases.sh" "$exe" "$prefix64" "$prefix32"
step "help's example batch file under Wine" "$e2e/run_batch_example.sh" "$exe" "$prefix64" "$prefix32"
step "long arguments under Wine" "$e2e/run_long_arguments.sh" "$exe" "$prefix64"
step "help pager in a real console window under Wine" \
    "$e2e/run_console.sh" "$exe" "$QUORBIT_ROOT/build/windows-x86_64/tests/wine_tools" "$prefix64"
step "broken standard output, quotes, no console, a rival console reader under Wine" \
    "$e2e/run_hostile_cases.sh" "$exe" "$QUORBIT_ROOT/build/windows-i686/tests/wine_tools/hostile_launcher.exe" \
    "$prefix64" "$prefix32"
step "Quorbit.exe agrees with ProgramFiles(x86) and PROCESSOR_ARCHITEW6432 under Wine" \
    "$e2e/run_agreement.sh" "$exe" "$prefix64" "$prefix32"
step "PE headers, imports, version resource and manifest of Quorbit.exe" \
    python3 "$QUORBIT_ROOT/tests/release/check_pe.py" --self-test "$exe"
step "two clean builds give the same dist/" "$QUORBIT_ROOT/tests/release/run_reproducible_build.sh"

printf '\n'
printf '%s\n' "${results[@]}"
printf '%d passed, %d failed\n' $((${#results[@]} - failures)) "$failures"
[ "$failures" = 0 ]
