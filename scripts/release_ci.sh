#!/bin/bash
# The release job of .github/workflows/release.yml: packages a release with scripts/package.sh, signed
# with a time stamp when the signing secrets are given, checks it, and writes its release notes and the package
# managers' manifests.
# Usage: scripts/release_ci.sh [--tag TAG] [--commit SHA] [--repository OWNER/REPOSITORY] OUT
#   OUT/dist               the release: Quorbit.exe, the zip, BUILDINFO, SHA256SUMS (package.sh's QUORBIT_DIST)
#   OUT/release-notes.md   what the release says about itself, signed or not
#   OUT/manifests          the winget manifest set (winget/) and the Scoop manifest (scoop/quorbit.json) of the
#                          zip, as released on OWNER/REPOSITORY (scripts/manifests.py), checked by
#                          scripts/check_manifests.py
#   OUT/check              quorbit_check.exe of the same tree, which the workflow runs on hosted Windows
#                          against the Quorbit.exe in the release's zip before anything is published
#   --tag TAG              the tag released; one that is not v<the version built> stops the release
#   --commit SHA           the commit that BUILDINFO names (a checkout without git has none of its own)
#   --repository OWNER/REPOSITORY  the GitHub repository of the release, which the manifests' URLs name (the
#                          workflow gives $GITHUB_REPOSITORY); without it, the placeholder OWNER/REPOSITORY
# From the environment, as the workflow hands over the repository's secrets and variable:
#   QUORBIT_SIGN_CERT_BASE64    the code-signing certificate with its key (.pfx), base64-encoded
#   QUORBIT_SIGN_CERT_PASSWORD  its password
#   QUORBIT_TIMESTAMP_URL       an RFC 3161 time-stamp server for the signature
# Both secrets: signed (with a time stamp when the URL is set). Neither: unsigned, and the notes say so.
# One alone stops the release: a signing set-up left half done is to be fixed, not released around.
# No secret is printed, put on a command line or left in a file: each is written to a file of its own in
# a private folder, unset here before anything else starts, handed to package.sh as that file, and
# removed with the folder at the end. QUORBIT_BUILT (as for package.sh): a build to package instead.
set -euo pipefail
source "$(dirname "$0")/setup.sh"

fail() {
    say "$*"
    say "no release"
    exit 1
}

tag='' commit='' repository=OWNER/REPOSITORY
while [ $# -gt 1 ]; do
    case $1 in
    --tag) tag=${2:?--tag needs the tag}; shift 2 ;;
    --commit) commit=${2:?--commit needs a commit}; shift 2 ;;
    --repository) repository=${2:?--repository needs OWNER/REPOSITORY}; shift 2 ;;
    *) break ;;
    esac
done
[ $# = 1 ] && [ -n "$1" ] || fail "usage: scripts/release_ci.sh [--tag TAG] [--commit SHA] [--repository OWNER/REPOSITORY] OUT"
out=$1
case $out in /*) ;; *) out=$PWD/$out ;; esac

# --- The secrets, out of the environment and into private files -------------------------------------

secrets=$(umask 077 && mktemp -d) || fail "cannot make a private folder for the signing secrets"
trap 'rm -rf "${secrets:?}"' EXIT
signing=''
if [ -n "${QUORBIT_SIGN_CERT_BASE64:-}" ] && [ -n "${QUORBIT_SIGN_CERT_PASSWORD:-}" ]; then
    signing=yes
    # printf is the shell's own: the values never stand on a command line that ps could show.
    (
        umask 077
        printf '%s' "$QUORBIT_SIGN_CERT_PASSWORD" >"$secrets/password"
        printf '%s' "$QUORBIT_SIGN_CERT_BASE64" | tr -d ' \t\r\n' | base64 -d >"$secrets/certificate.pfx" 2>/dev/null
    ) || fail "QUORBIT_SIGN_CERT_BASE64 is not base64: it must hold the .pfx file, base64-encoded"
elif [ -n "${QUORBIT_SIGN_CERT_BASE64:-}" ]; then
    fail "QUORBIT_SIGN_CERT_BASE64 is set but QUORBIT_SIGN_CERT_PASSWORD is not: set both secrets, or neither"
elif [ -n "${QUORBIT_SIGN_CERT_PASSWORD:-}" ]; then
    fail "QUORBIT_SIGN_CERT_PASSWORD is set but QUORBIT_SIGN_CERT_BASE64 is not: set both secrets, or neither"
fi
unset QUORBIT_SIGN_CERT_BASE64 QUORBIT_SIGN_CERT_PASSWORD QUORBIT_SIGN_PASSWORD
timestamp_url=${QUORBIT_TIMESTAMP_URL:-}

# --- Package and check -------------------------------------------------------------------------------

remove_tree "$out" && mkdir -p "$out" || fail "cannot write $out"
dist=$out/dist
sign=()
if [ -n "$signing" ]; then
    sign=(--sign "$secrets/certificate.pfx" ${timestamp_url:+--timestamp "$timestamp_url"})
    [ -n "$timestamp_url" ] || say "QUORBIT_TIMESTAMP_URL is not set: signing without a time stamp"
    # For a time-stamp server behind https; a bare container has no root certificates.
    need_packages ca-certificates || fail "cannot install ca-certificates"
fi
QUORBIT_DIST=$dist QUORBIT_SIGN_PASSWORD_FILE=$secrets/password QUORBIT_SOURCE_COMMIT=${commit:-${QUORBIT_SOURCE_COMMIT:-}} \
    bash "$QUORBIT_ROOT/scripts/package.sh" "${sign[@]}" || fail "scripts/package.sh failed"
rm -rf "${secrets:?}"

/usr/bin/python3 "$QUORBIT_ROOT/scripts/check_release.py" "$dist" || fail "the release failed its checks"
zip=$(cd "$dist" && ls Quorbit-*-win32.zip)
version=${zip#Quorbit-}
version=${version%-win32.zip}
[ -z "$tag" ] || [ "$tag" = "v$version" ] || fail "the tag $tag does not name the version built, $version (tag v$version)"
# BUILDINFO says whether the exe it describes is signed; the notes must say the same.
if [ -n "$signing" ]; then
    grep -q '^Quorbit.exe is signed' "$dist/BUILDINFO" || fail "BUILDINFO does not say that Quorbit.exe is signed"
else
    grep -qx 'Quorbit.exe is not signed.' "$dist/BUILDINFO" || fail "BUILDINFO does not say that Quorbit.exe is unsigned"
fi

# The package managers' manifests, from the zip just checked, and checked in their turn.
need_packages python3-yaml python3-jsonschema || fail "cannot install what checks the manifests"
/usr/bin/python3 "$QUORBIT_ROOT/scripts/manifests.py" "$dist" "$out/manifests" --repository "$repository" ||
    fail "scripts/manifests.py could not write the manifests"
/usr/bin/python3 "$QUORBIT_ROOT/scripts/check_manifests.py" "$dist" "$out/manifests" || fail "the manifests failed their checks"

# The checker of the same tree, for the release's Windows jobs; not part of the release.
if [ -n "${QUORBIT_BUILT:-}" ]; then
    checker=$QUORBIT_BUILT/tests/wine_tools/quorbit_check.exe
else
    checker=$(build_preset --target quorbit_check windows-i686 "$out/check-build" tests/wine_tools/quorbit_check.exe)/tests/wine_tools/quorbit_check.exe ||
        fail "the build of quorbit_check.exe failed"
fi
mkdir -p "$out/check" && cp "$checker" "$out/check/" && rm -rf "${out:?}/check-build" ||
    fail "no quorbit_check.exe to put into $out/check"

# --- The notes ---------------------------------------------------------------------------------------

{
    printf 'Quorbit %s for 32-bit Windows (x86), built from commit %s.\n\n' "$version" \
        "$(sed -n 's/^source commit: //p' "$dist/BUILDINFO")"
    if [ -z "$signing" ]; then
        printf '**Not signed.** Quorbit.exe in this release carries no Authenticode signature: the repository '
        printf 'had no signing certificate when it was made. Check the download against SHA256SUMS, or rebuild '
        printf 'it from this commit and compare (see "Releases and how to verify one" in the README).\n'
    elif [ -n "$timestamp_url" ]; then
        printf '**Signed, with a time stamp.** Quorbit.exe carries an Authenticode signature (SHA-256) '
        printf 'time-stamped by %s, so it goes on verifying after the certificate expires. ' "$timestamp_url"
        printf '`osslsigncode remove-signature` gives back the unsigned exe that BUILDINFO names.\n'
    else
        printf '**Signed, without a time stamp.** Quorbit.exe carries an Authenticode signature (SHA-256) '
        printf 'that stops verifying when the certificate expires. '
        printf '`osslsigncode remove-signature` gives back the unsigned exe that BUILDINFO names.\n'
    fi
    printf '\nSHA256SUMS:\n\n```\n%s\n```\n' "$(cat "$dist/SHA256SUMS")"
    printf '\n**Installing.** With Scoop: `scoop install https://github.com/%s/releases/download/v%s/quorbit.json`. ' \
        "$repository" "$version"
    printf 'With winget: put the three `Quorbit.Quorbit*.yaml` files of this release in one folder, then '
    printf '`winget install --manifest FOLDER` (see "For administrators" in the README).\n'
} >"$out/release-notes.md"
say "wrote $dist and $out/release-notes.md"
cat "$out/release-notes.md"
