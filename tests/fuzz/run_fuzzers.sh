#!/bin/bash
# Runs each fuzz target for a bounded time, starting from its kept corpus, one after the other or,
# with --together, all at once (as the test run does, beside its other steps).
# Fails on any crash, sanitizer report, leak, hang or broken invariant; the input that did it is kept
# in OUT/artifacts and each target's whole log in OUT/logs. With QUORBIT_FUZZ_MERGE=1, new finds are
# merged into the kept corpus.
# Usage: run_fuzzers.sh FUZZ_BUILD [SECONDS_PER_TARGET] [--together] [--out OUT] [--only TARGET] [--grown DIR]
#   FUZZ_BUILD: the folder of the targets (build/fuzz/tests/fuzz); OUT: FUZZ_BUILD unless given.
#   SECONDS_PER_TARGET 0: each kept corpus is replayed once, and nothing more is fuzzed; without it,
#   QUORBIT_FUZZ_SECONDS, or 60.
#   --only TARGET: that target alone. --grown DIR: each target's new inputs go to DIR/TARGET and stay
#   there, and what is there already is fuzzed from as well (a corpus grown over many runs; the kept
#   corpus is never written but by QUORBIT_FUZZ_MERGE=1).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?folder of the fuzz targets}
shift
seconds=${QUORBIT_FUZZ_SECONDS:-60} together='' out=$build only='' grown=''
while [ $# -gt 0 ]; do
    case $1 in
    --together) together=$1; shift ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --only) only=${2:?--only needs a target}; shift 2 ;;
    --grown) grown=${2:?--grown needs a folder}; shift 2 ;;
    [0-9]*) seconds=$1; shift ;;
    *) sed -n '2,13p' "$0"; exit 2 ;;
    esac
done
work=$(mktemp -d)
trap 'rm -rf "${work:?}"' EXIT
mkdir -p "$out/artifacts" "$out/logs"

source "$here/targets.sh"
targets=("${fuzz_targets[@]}")
if [ -n "$only" ]; then
    [ -n "${fuzz_max_len[$only]:-}" ] || { echo "no fuzz target $only: ${targets[*]}"; exit 2; }
    targets=("$only")
fi
# Where each target writes the inputs it finds: a folder that goes with this run, or the grown corpus.
found=$work
[ -n "$grown" ] && found=$grown
# -max_total_time=0 would mean "no limit": a replay is -runs=0 over the corpus instead.
if [ "$seconds" = 0 ]; then
    limits=(-runs=0)
else
    limits=(-max_total_time="$seconds")
fi

fuzz() {  # target; its status goes to WORK/TARGET.status
    local target=$1
    mkdir -p "$found/$target"
    touch "$work/$target.start"
    "$build/$target" "${limits[@]}" -timeout=10 -max_len="${fuzz_max_len[$target]}" -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/$target-" "$found/$target" "$here/corpus/$target" \
        >"$out/logs/$target.log" 2>&1
    echo $? >"$work/$target.status"
}

if [ "$together" = --together ]; then
    for target in "${targets[@]}"; do fuzz "$target" & done
    wait
else
    for target in "${targets[@]}"; do fuzz "$target"; done
fi

passed=0 failed=0
for target in "${targets[@]}"; do
    log=$out/logs/$target.log
    status=$(cat "$work/$target.status")
    done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)' "$log" | tail -n 1)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    cov=$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\) corp: \([0-9]*\).*/\1 edges, \2 features, \3 inputs in corpus/p' <<<"$done_line")
    if [ "$status" = 0 ] && [ -n "$done_line" ]; then
        passed=$((passed + 1))
        printf '%s: %s runs in %s s (%s/s), %s, %s new\n' "$target" "$runs" "$seconds" "$rate" "$cov" \
            "$(find "$found/$target" -type f -newer "$work/$target.start" | wc -l)"
        if [ "${QUORBIT_FUZZ_MERGE:-0}" = 1 ]; then
            "$build/$target" -merge=1 -max_len="${fuzz_max_len[$target]}" "$here/corpus/$target" "$found/$target" \
                >"$work/$target.merge.log" 2>&1
        fi
    else
        failed=$((failed + 1))
        printf 'FAIL %s (exit %s); its log, less the progress lines (all of it: %s):\n' "$target" "$status" "$log"
        grep -vE '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|RELOAD)' "$log"
        printf 'The input that did it (replay: %s FILE): %s\n' "$build/$target" \
            "$(find "$out/artifacts" -name "$target-*" -newer "$work/$target.start" | tr '\n' ' ')"
    fi
done
printf 'fuzz targets: %d passed, %d failed\n' "$passed" "$failed"
[ "$failed" = 0 ]
