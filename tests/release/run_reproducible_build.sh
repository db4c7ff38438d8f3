#!/bin/bash
# A clean copy of the sources, in a folder of another name and depth, packaged by scripts/package.sh
# with what a rebuilder's machine varies set otherwise than for the reference (time zone, locale,
# umask, SOURCE_DATE_EPOCH set or not), must give a release byte for byte the same as the reference:
# the exe, the zip, BUILDINFO and SHA256SUMS.
# Usage: run_reproducible_build.sh REFERENCE_DIST   (a release that scripts/package.sh made from this tree,
#   in this environment; the test run packages its main build for it)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
reference=$1
work=$(mktemp -d)
trap 'rm -rf "${work:?}"' EXIT
copy=$work/second-copy/with/a/longer/path

# The files git would commit; without a usable git, everything but build output.
mkdir -p "$copy"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # A tracked file deleted in the working tree is left out, as a commit of this tree would.
    (cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$copy" 2>/dev/null)
else
    tar -C "$root" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$copy" -xf -
fi

# Whatever the reference had, the copy gets something else.
[ "${TZ:-}" = Pacific/Kiritimati ] && tz=America/Adak || tz=Pacific/Kiritimati
[ "$(locale 2>/dev/null | sed -n 's/^LC_CTYPE="\(.*\)"/\1/p')" = POSIX ] && lc=C.UTF-8 || lc=POSIX
[ "$(umask)" = 0077 ] && mask=0022 || mask=0077
if [ -n "${SOURCE_DATE_EPOCH+set}" ]; then
    epoch=(-u SOURCE_DATE_EPOCH)
    epoch_said="unset"
else
    epoch=(SOURCE_DATE_EPOCH=1234567890)
    epoch_said="1234567890"
fi
# The copy has no git: it names the reference's commit, as a rebuilder would name the one they built.
commit=$(sed -n 's/^source commit: //p' "$reference/BUILDINFO")
printf 'copy in %s, built with TZ=%s LC_ALL=%s umask %s SOURCE_DATE_EPOCH %s\n' "${copy#"$work"/}" "$tz" "$lc" \
    "$mask" "$epoch_said"
# The copy builds from its own sources, whatever build the caller packaged.
if ! (umask "$mask" && env -u QUORBIT_BUILT "${epoch[@]}" TZ="$tz" LC_ALL="$lc" LANG="$lc" QUORBIT_SOURCE_COMMIT="$commit" \
    QUORBIT_DIST="$copy/dist" bash "$copy/scripts/package.sh") >"$work/package.log" 2>&1; then
    cat "$work/package.log"
    echo "FAIL: packaging the copy failed"
    exit 1
fi

(cd "$reference" && sha256sum -- *) | sed 's/^/reference: /'
(cd "$copy/dist" && sha256sum -- *) | sed 's/^/copy:      /'
if diff -r "$reference" "$copy/dist" >/dev/null; then
    echo "reproducible: the clean copy's release is byte for byte the reference's"
    exit 0
fi
echo "FAIL: the two releases differ"
diff -r "$reference" "$copy/dist"
for f in "$reference"/*; do
    cmp -l "$f" "$copy/dist/$(basename "$f")" 2>/dev/null | head -n 10
done
exit 1
