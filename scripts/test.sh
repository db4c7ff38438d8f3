#!/bin/bash
# Runs every test: host unit tests (also under sanitizers), fuzzers, Quorbit.exe under Wine in a 64-bit
# and a 32-bit prefix, and the release checks. Independent steps run side by side; each has a time
# limit and a log, and a failed step's log is shown in full at the end.
#   scripts/test.sh               the whole run
#   scripts/test.sh --step NAME   one step alone, as the run starts it (needs what the run sets up)
# QUORBIT_FUZZ_SECONDS (60): how long each fuzz target runs after its corpus; 0 replays the corpus only.
set -uo pipefail
source "$(dirname "$0")/setup.sh"

e2e=$QUORBIT_ROOT/tests/e2e
release=$QUORBIT_ROOT/tests/release
exe=$QUORBIT_ROOT/build/windows-i686/Quorbit.exe
tools64=$QUORBIT_ROOT/build/windows-x86_64/tests/wine_tools

# --- The steps: each is one function, run on its own by "test.sh --step NAME" --------------------

# Packages only: what Wine needs beyond them comes with the Wine step, so that the host tests and the
# fuzzers run whatever becomes of Wine.
step_packages() {
    need_packages "${build_packages[@]}" "${wine_packages[@]}" "${test_packages[@]}"
}

# The run's own copies of the cached prefixes, with their servers up for the whole run.
step_wine() {
    local bits pids=() failed=0 pid
    need_i386_binfmt || return 1
    for bits in 64 32; do
        (copy_prefix "$bits" "$QUORBIT_RUN_PREFIXES/wine$bits" && warm_prefix "$QUORBIT_RUN_PREFIXES/wine$bits") &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || failed=1
    done
    return $failed
}

step_build_fuzz() { build_preset fuzz >/dev/null; }
step_build_host() { build_preset host >/dev/null; }
step_build_asan() { build_preset host-asan >/dev/null; }
step_build_windows() { build_preset windows-i686 >/dev/null && build_preset windows-x86_64 >/dev/null; }

step_unit() { cd "$QUORBIT_ROOT" && ctest --preset host; }
step_unit_asan() { cd "$QUORBIT_ROOT" && ctest --preset host-asan; }

# The kept corpora replayed on their own, and each target fuzzed for QUORBIT_FUZZ_SECONDS from its corpus.
step_fuzz_corpus() { cd "$QUORBIT_ROOT" && ctest --preset fuzz; }
# The three targets at once, beside the other steps: each gets its full time, sharing the processor.
step_fuzz() {
    "$QUORBIT_ROOT/tests/fuzz/run_fuzzers.sh" "$QUORBIT_ROOT/build/fuzz/tests/fuzz" "${QUORBIT_FUZZ_SECONDS:-60}" --together
}

p64=${QUORBIT_RUN_PREFIXES:-}/wine64
p32=${QUORBIT_RUN_PREFIXES:-}/wine32
step_cli() { "$e2e/run_cli_cases.sh" "$exe" "$p64" "$p32"; }
step_batch() { "$e2e/run_batch_example.sh" "$exe" "$p64" "$p32"; }
step_long() { "$e2e/run_long_arguments.sh" "$exe" "$p64"; }
step_hostile() {
    "$e2e/run_hostile_cases.sh" "$exe" "$QUORBIT_ROOT/build/windows-i686/tests/wine_tools/hostile_launcher.exe" "$p64" "$p32"
}
step_agreement() { "$e2e/run_agreement.sh" "$exe" "$p64" "$p32"; }
step_console() { "$e2e/run_console.sh" "$exe" "$QUORBIT_ROOT/build/windows-x86_64/Quorbit.exe" "$tools64" "$p64"; }

step_pe() { python3 "$release/check_pe.py" --version "$(cat "$QUORBIT_ROOT/build/windows-i686/version.txt")" --self-test "$exe"; }

# The release, made from the main build into the run's own folder (never the tree's dist/), then
# rebuilt from a clean copy to compare, and signed with throwaway certificates.
release_dist=${QUORBIT_TEST_LOGS:-}/dist
step_package() {
    QUORBIT_DIST=$release_dist bash "$QUORBIT_ROOT/scripts/package.sh" && python3 "$release/check_release.py" --self-test "$release_dist"
}
step_reproducible() { "$release/run_reproducible_build.sh" "$release_dist"; }
step_signing() { "$release/run_signing.sh" "$release_dist" "$p64" "$p32"; }

# --- Running steps side by side --------------------------------------------------------------------

logs=''
steps=()
declare -A step_limit step_needs step_title step_state step_of_pid

# step NAME SECONDS NEEDS TITLE: a step of the run, "test.sh --step NAME" under a time limit of SECONDS.
# It starts once every step named in NEEDS has passed; a need written "@other" only has to have
# ended, whatever its result. If a need failed or did not run, the step does not run and counts as
# failed.
step() {
    steps+=("$1")
    step_limit[$1]=$2
    step_needs[$1]=$3
    step_title[$1]=$4
    step_state[$1]=pending
    printf '%s\n' "$4" >"$logs/$1.title"
}

# Runs one step in the background; its result goes to $logs/results/NAME.
launch() {
    local name=$1
    (
        start=$SECONDS
        timeout -k 20 "${step_limit[$name]}" bash "$0" --step "$name" </dev/null >"$logs/$name.log" 2>&1
        status=$?
        if [ $status = 0 ]; then
            finish_step "$name" ok $((SECONDS - start)) ""
        elif [ $status = 124 ] || [ $status = 137 ]; then
            finish_step "$name" FAIL $((SECONDS - start)) "timed out after ${step_limit[$name]} s; log: $logs/$name.log"
        else
            finish_step "$name" FAIL $((SECONDS - start)) "exit status $status; log: $logs/$name.log"
        fi
    ) &
    step_of_pid[$!]=$name
    step_state[$name]=running
}

# Starts every step whose needs are met, marks those that can no longer run, then waits for any
# running step to end, until none is left: no polling.
run_steps() {
    local name need ready blocked changed running pid result
    while :; do
        changed=1
        while [ $changed = 1 ]; do
            changed=0
            for name in "${steps[@]}"; do
                [ "${step_state[$name]}" = pending ] || continue
                ready=1 blocked=''
                for need in ${step_needs[$name]}; do
                    case ${step_state[${need#@}]} in
                    pending | running) ready=0 ;;
                    ok) ;;
                    *) [ "${need:0:1}" = @ ] || blocked=${need} ;;
                    esac
                done
                if [ -n "$blocked" ]; then
                    finish_step "$name" not-run 0 "needs \"${step_title[$blocked]}\", which did not pass"
                    step_state[$name]=not-run
                    changed=1
                elif [ $ready = 1 ]; then
                    launch "$name"
                fi
            done
        done
        running=0
        for name in "${steps[@]}"; do
            [ "${step_state[$name]}" = running ] && running=1
        done
        [ $running = 1 ] || break
        pid=''
        wait -n -p pid
        [ -n "$pid" ] && [ -n "${step_of_pid[$pid]:-}" ] || continue
        name=${step_of_pid[$pid]}
        result=FAIL
        [ -f "$logs/results/$name" ] && read -r result _ <"$logs/results/$name"
        step_state[$name]=$result
    done
}

finish_step() {  # name, ok|FAIL|not-run, seconds, detail
    printf '%s %s %s\n' "$2" "$3" "$4" >"$logs/results/$1.partial" && mv "$logs/results/$1.partial" "$logs/results/$1"
    say "$(printf '%-7s %s (%s s, done at %s s)%s' "$2" "$(cat "$logs/$1.title")" "$3" "$SECONDS" "${4:+: $4}")"
}

summary() {
    local name result seconds detail passed=0 failed=0
    printf '\n'
    for name in "${steps[@]}"; do
        read -r result seconds detail <"$logs/results/$name"
        printf '%-7s %-72s %4s s\n' "$result" "$(cat "$logs/$name.title")" "$seconds"
        [ "$result" = ok ] && passed=$((passed + 1)) || failed=$((failed + 1))
    done
    # Everything a failed step printed: the assertion, the sanitizer's report, the fuzzer's input.
    for name in "${steps[@]}"; do
        read -r result seconds detail <"$logs/results/$name"
        [ "$result" = FAIL ] || continue
        printf '\n===== %s: %s\n' "$(cat "$logs/$name.title")" "$detail"
        cat "$logs/$name.log"
    done
    printf '\n%d passed, %d failed (logs: %s; %s s in all)\n' "$passed" "$failed" "$logs" "$SECONDS"
    [ "$failed" = 0 ]
}

main() {
    run_start test || exit 1
    logs=$QUORBIT_ROOT/build/test-logs/$QUORBIT_RUN_ID
    export QUORBIT_TEST_LOGS=$logs
    mkdir -p "$logs/results"
    # Older runs' logs, but the last few.
    ls -1dt "$QUORBIT_ROOT"/build/test-logs/*/ 2>/dev/null | tail -n +6 | xargs -r rm -rf
    say "run $QUORBIT_RUN_ID: logs in $logs"

    # Builds one after another (each uses both cores), Windows first for the Wine steps, while Wine's
    # prefixes are copied and started. The fuzz targets run once the builds are done, beside the
    # Wine steps, which mostly wait.
    step packages 2400 "" "packages (build tools, Wine, clang, Xvfb, osslsigncode)"
    step build_fuzz 900 "packages" "build: fuzz targets"
    step fuzz 900 "build_fuzz @build_asan" "fuzz targets, ${QUORBIT_FUZZ_SECONDS:-60} s each from their corpora, side by side"
    step fuzz_corpus 300 "build_fuzz" "fuzz targets' kept corpora replayed"
    step wine 1800 "packages @build_fuzz" "Wine: private copies of the 64-bit and 32-bit prefixes, started"
    step build_windows 900 "packages @build_fuzz" "build: Quorbit.exe (i686) and the x86_64 test copy"
    step build_host 900 "packages @build_windows" "build: host unit tests"
    step unit 300 "build_host" "host unit tests"
    step build_asan 900 "packages @build_host" "build: host unit tests under ASan and UBSan"
    step unit_asan 600 "build_asan" "host unit tests under ASan and UBSan"
    step pe 120 "build_windows" "PE headers, imports, version resource and manifest of Quorbit.exe"
    step package 300 "build_windows" "release: zip, BUILDINFO, SHA256SUMS; one version in every artefact"
    step reproducible 900 "package" "release: a clean copy, built elsewhere and otherwise, gives the same bytes"

    # Quorbit.exe under Wine: the console window on its own, everything else one after another.
    step console 660 "build_windows wine" "help pager and colours in a real console window under Wine"
    step cli 700 "build_windows wine" "command-line cases under Wine"
    step batch 300 "build_windows wine @cli" "help's example batch file under Wine"
    step long 300 "build_windows wine @batch" "long arguments under Wine"
    step hostile 900 "build_windows wine @long" "broken standard output, quotes, no console, a rival console reader under Wine"
    step agreement 600 "build_windows wine @hostile" "Quorbit.exe agrees with ProgramFiles(x86) and PROCESSOR_ARCHITEW6432 under Wine"
    step signing 900 "package wine @agreement" "release signed: verifies, strips back to the same bytes, runs alike; failures refused"

    run_steps
    summary
}

if [ "${1:-}" = --step ]; then
    if [ -z "${QUORBIT_RUN_PREFIXES:-}" ] || ! declare -F "step_${2:-}" >/dev/null; then
        say "usage: test.sh --step NAME, from within a run (see the step names in main)"
        exit 2
    fi
    "step_$2"
    exit
fi
main
