#!/bin/bash
# Merges new fuzz inputs (the scheduled workflow's "new" artifact, say) into a target's kept corpus, keeping only
# those that reach coverage the corpus does not (libFuzzer's -merge=1, which prefers the smaller of two inputs
# that reach the same), and shows every input it added, so that nothing enters the corpus unseen. It commits
# nothing: the maintainer looks at what it printed and at `git status tests/fuzz/corpus`, and commits.
# Usage: tests/fuzz/take_new_inputs.sh TARGET FOLDER... [--corpus DIR]
#   DIR: the kept corpus to merge into, tests/fuzz/corpus/TARGET unless given.
# QUORBIT_FUZZ_BUILT: a folder of fuzz targets already built (build/fuzz/tests/fuzz) instead of a build here.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/setup.sh"
source "$here/targets.sh"
target=${1:-}
[ $# -gt 0 ] && shift
corpus='' inputs=()
while [ $# -gt 0 ]; do
    case $1 in
    --corpus) corpus=${2:-}; shift 2 ;;
    *) inputs+=("$1"); shift ;;
    esac
done
if [ -z "${fuzz_max_len[$target]:-}" ] || [ ${#inputs[@]} = 0 ]; then
    sed -n '2,8p' "$0"
    say "targets: ${fuzz_targets[*]}"
    exit 2
fi
corpus=${corpus:-$here/corpus/$target}
for folder in "$corpus" "${inputs[@]}"; do
    [ -d "$folder" ] || { say "no folder $folder"; exit 2; }
done

if [ -n "${QUORBIT_FUZZ_BUILT:-}" ]; then
    built=$QUORBIT_FUZZ_BUILT
else
    need_packages "${build_packages[@]}" "${fuzz_packages[@]}" || exit 1
    built=$(build_preset fuzz)/tests/fuzz || exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "${work:?}"' EXIT
ls -1 "$corpus" | sort >"$work/before"
offered=$(find "${inputs[@]}" -type f | wc -l)
if ! "$built/$target" -merge=1 -max_len="${fuzz_max_len[$target]}" "$corpus" "${inputs[@]}" >"$work/merge.log" 2>&1; then
    cat "$work/merge.log"
    say "the merge failed; $corpus may hold part of it: see git status"
    exit 1
fi
ls -1 "$corpus" | sort >"$work/after"
added=0
while read -r name; do
    added=$((added + 1))
    printf 'added %s (%s bytes): %s\n' "$name" "$(stat -c %s "$corpus/$name")" \
        "$(head -c 48 "$corpus/$name" | od -An -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"
done < <(comm -13 "$work/before" "$work/after")
printf '%s: %s inputs offered, %s added to %s\n' "$target" "$offered" "$added" "$corpus"
[ "$added" = 0 ] || printf 'look at each, then commit them: git add %s\n' "$corpus"
