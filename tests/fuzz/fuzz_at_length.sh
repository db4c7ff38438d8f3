#!/bin/bash
# Fuzzes one target at length from a corpus grown over earlier runs, as the scheduled workflow does: builds the
# fuzz targets (installing what they need), fuzzes, and leaves in OUT what a maintainer looks at.
# Usage: tests/fuzz/fuzz_at_length.sh TARGET SECONDS GROWN OUT
#   GROWN/TARGET   the grown corpus, which the workflow keeps between runs; new finds are added to it
#   OUT/artifacts  every input that crashed, hung or broke an invariant; OUT/logs the target's log
#   OUT/new/TARGET the inputs of the grown corpus that tests/fuzz/corpus lacks, named by their SHA-1:
#                  tests/fuzz/take_new_inputs.sh merges those that add coverage into the kept corpus, for a
#                  maintainer to see and commit
# QUORBIT_FUZZ_BUILT: a folder of fuzz targets already built (build/fuzz/tests/fuzz) instead of a build here.
# Status: the fuzzer's, 0 when nothing failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/setup.sh"
source "$here/targets.sh"
if [ $# != 4 ] || [ -z "${fuzz_max_len[${1:-}]:-}" ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
    sed -n '2,12p' "$0"
    say "targets: ${fuzz_targets[*]}"
    exit 2
fi
target=$1 seconds=$2 grown=$3 out=$4

if [ -n "${QUORBIT_FUZZ_BUILT:-}" ]; then
    built=$QUORBIT_FUZZ_BUILT
else
    need_packages "${build_packages[@]}" "${fuzz_packages[@]}" || exit 1
    built=$(build_preset fuzz)/tests/fuzz || exit 1
fi
mkdir -p "$grown/$target" "$out/new/$target" || exit 1
say "fuzzing $target for $seconds s from $grown/$target ($(find "$grown/$target" -type f | wc -l) inputs) and the kept corpus"
"$here/run_fuzzers.sh" "$built" "$seconds" --only "$target" --grown "$grown" --out "$out"
status=$?

# The SHA-1 and the path of each file in a folder, NUL-terminated: one sha1sum for the folder, as two processes
# for each of some 600 files took 80 s on a machine with a load of 40 on 2 cores.
hashed() {
    find "$1" -maxdepth 1 -type f -print0 | xargs -0 -r sha1sum -z --
}

# What the grown corpus holds that the kept one lacks, byte for byte.
declare -A kept=()
while IFS= read -r -d '' line; do
    kept[${line:0:40}]=1
done < <(hashed "$here/corpus/$target")
new=0
while IFS= read -r -d '' line; do
    sum=${line:0:40}
    [ -n "${kept[$sum]:-}" ] && continue
    cp "${line:42}" "$out/new/$target/$sum" && new=$((new + 1))
done < <(hashed "$grown/$target")
say "$target: $new inputs of the grown corpus are not in tests/fuzz/corpus/$target; they are in $out/new/$target"
exit "$status"
