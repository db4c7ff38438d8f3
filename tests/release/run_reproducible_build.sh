#!/bin/bash
# Two clean copies of the sources, in folders of different names and depths, each packaged with
# scripts/package.sh: the two dist/ folders must be byte-identical (no timestamps, no build paths).
# Usage: run_reproducible_build.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
first=$work/a
second=$work/second-copy/with/a/longer/path

copy_sources() {  # destination
    mkdir -p "$1"
    # The files git would commit; without a usable git, everything but build output.
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        # A tracked file deleted in the working tree is left out, as a commit of this tree would.
        (cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$1" 2>/dev/null)
    else
        tar -C "$root" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$1" -xf -
    fi
}

for copy in "$first" "$second"; do
    copy_sources "$copy"
    if ! bash "$copy/scripts/package.sh" >"$copy.log" 2>&1; then
        cat "$copy.log"
        echo "FAIL: packaging in $copy failed"
        exit 1
    fi
done

failed=0
for copy in "$first" "$second"; do
    if [ "$(ls "$copy/dist" | tr '\n' ' ')" != "Quorbit.exe README.md SHA256SUMS " ]; then
        echo "FAIL: $copy/dist holds: $(ls "$copy/dist" | tr '\n' ' ')"
        failed=1
    fi
    if ! (cd "$copy/dist" && sha256sum --quiet -c SHA256SUMS); then
        echo "FAIL: $copy/dist/SHA256SUMS does not match the files beside it"
        failed=1
    fi
done
sha256sum "$first/dist/Quorbit.exe" "$second/dist/Quorbit.exe" | sed "s|$work/||"
if ! cmp "$first/dist/Quorbit.exe" "$second/dist/Quorbit.exe" || ! diff -r "$first/dist" "$second/dist" >/dev/null; then
    echo "FAIL: the two builds differ"
    cmp -l "$first/dist/Quorbit.exe" "$second/dist/Quorbit.exe" | head -n 20
    failed=1
fi
[ "$failed" = 0 ] && echo "reproducible: two clean builds give the same dist/"
[ "$failed" = 0 ]
