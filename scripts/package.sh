#!/bin/bash
# Builds Quorbit.exe, checks it as Windows will read it, signs it if asked, and writes the release:
# Quorbit.exe, Quorbit-<version>-win32.zip (Quorbit.exe, README.txt, LICENSE), BUILDINFO and SHA256SUMS.
# Usage: scripts/package.sh [--sign CERT.pfx [--timestamp URL]]
#   --sign CERT.pfx   Authenticode signature, SHA-256, with osslsigncode. The certificate's password
#                     comes from the environment variable QUORBIT_SIGN_PASSWORD or from the file named
#                     by QUORBIT_SIGN_PASSWORD_FILE, never from the command line.
#   --timestamp URL   an RFC 3161 time-stamp server (e.g. http://timestamp.digicert.com): with its time
#                     stamp the signature still verifies after the certificate expires. A server that
#                     cannot be reached, answers no time stamp, or has not answered within 30 s stops
#                     the packaging. tests/release/test_signing.py tries it with a time-stamp server of its own.
# QUORBIT_DIST: where the release goes (default: dist/ in the tree). It is removed first and written
# whole at the end, so after a failure it does not exist: never half a release, never half signed.
# QUORBIT_SOURCE_COMMIT: the commit that BUILDINFO names, where the sources are no git checkout.
# QUORBIT_BUILT: a folder with the Quorbit.exe and version.txt of a windows-i686 build of this tree, to
# package instead of building (a test run packages the build that it tests).
set -euo pipefail
source "$(dirname "$0")/setup.sh"

fail() {
    say "$*"
    say "nothing packaged"
    exit 1
}

sign_cert='' timestamp_url=''
while [ $# -gt 0 ]; do
    case $1 in
    --sign) sign_cert=${2:?--sign needs a certificate file (.pfx)}; shift 2 ;;
    --timestamp) timestamp_url=${2:?--timestamp needs a URL}; shift 2 ;;
    *) fail "usage: scripts/package.sh [--sign CERT.pfx [--timestamp URL]]" ;;
    esac
done
[ -n "$timestamp_url" ] && [ -z "$sign_cert" ] && fail "--timestamp goes with --sign"

dist=${QUORBIT_DIST:-$QUORBIT_ROOT/dist}
case $dist in /*) ;; *) dist=$PWD/$dist ;; esac
remove_tree "$dist" || fail "QUORBIT_DIST must name a folder that may be removed and written anew, not $dist"

need_build_tools
need_packages python3 python3-pefile
# Debian's own, whose version BUILDINFO records, whatever else is first on the PATH.
python=/usr/bin/python3
[ -n "$sign_cert" ] && need_packages osslsigncode openssl

mkdir -p "$(dirname "$dist")"
stage=$(mktemp -d "$(dirname "$dist")/.package-XXXXXX")
trap 'rm -rf "${stage:?}"' EXIT
mkdir "$stage/release" "$stage/zip"

# What is packaged is what one build made, copied before another build of the tree could change it.
if [ -n "${QUORBIT_BUILT:-}" ]; then
    build=$QUORBIT_BUILT
    [ -f "$build/Quorbit.exe" ] && [ -f "$build/version.txt" ] ||
        fail "QUORBIT_BUILT=$build holds no Quorbit.exe and version.txt of a windows-i686 build"
else
    build=$(build_preset --target Quorbit windows-i686 "$stage/build" Quorbit.exe version.txt) || fail "the build failed"
fi
version=$(cat "$build/version.txt")
if ! "$python" "$QUORBIT_ROOT/scripts/check_pe.py" --version "$version" "$build/Quorbit.exe" >&2; then
    fail "Quorbit.exe failed its checks"
fi
unsigned=$stage/unsigned.exe
cp "$build/Quorbit.exe" "$unsigned"

# --- Signing -------------------------------------------------------------------------------------

# The password on a pipe or in its file, for osslsigncode's -readpass and openssl's -passin.
password_source() {
    if [ -n "${QUORBIT_SIGN_PASSWORD_FILE:-}" ]; then
        [ -r "$QUORBIT_SIGN_PASSWORD_FILE" ] || fail "cannot read the password file $QUORBIT_SIGN_PASSWORD_FILE"
        openssl_pass=file:$QUORBIT_SIGN_PASSWORD_FILE
        read_pass=$QUORBIT_SIGN_PASSWORD_FILE
    elif [ -n "${QUORBIT_SIGN_PASSWORD+set}" ]; then
        export QUORBIT_SIGN_PASSWORD
        openssl_pass=env:QUORBIT_SIGN_PASSWORD
        exec {pass_fd}< <(printf '%s' "$QUORBIT_SIGN_PASSWORD")
        read_pass=/dev/fd/$pass_fd
    else
        fail "signing needs the certificate's password: set QUORBIT_SIGN_PASSWORD or QUORBIT_SIGN_PASSWORD_FILE"
    fi
}

# The signing certificate must open with the password, be valid now and be meant for code signing:
# osslsigncode would sign with an expired or a TLS certificate, and Windows would refuse the result.
check_certificate() {
    local leaf=$stage/leaf.pem not_before not_after usage
    [ -r "$sign_cert" ] || fail "cannot read the certificate file $sign_cert"
    if ! openssl pkcs12 -in "$sign_cert" -passin "$openssl_pass" -nokeys -clcerts -out "$leaf" 2>"$stage/openssl.log" ||
        ! grep -q 'BEGIN CERTIFICATE' "$leaf"; then
        fail "cannot open $sign_cert: wrong password, or not a PKCS#12 (.pfx) file with a certificate and its key"
    fi
    not_before=$(openssl x509 -in "$leaf" -noout -startdate | cut -d= -f2)
    not_after=$(openssl x509 -in "$leaf" -noout -enddate | cut -d= -f2)
    openssl x509 -in "$leaf" -noout -checkend 0 >/dev/null ||
        fail "the certificate in $sign_cert expired on $not_after"
    [ "$(date -d "$not_before" +%s)" -le "$(date +%s)" ] ||
        fail "the certificate in $sign_cert is not valid before $not_before"
    usage=$(openssl x509 -in "$leaf" -noout -ext extendedKeyUsage 2>/dev/null | sed -n '2,$p' | tr -s ' ' | sed 's/^ //')
    case $usage in
    *"Code Signing"*) ;;
    *) fail "the certificate in $sign_cert is not for code signing (extended key usage: ${usage:-none})" ;;
    esac
    say "signing with: $(openssl x509 -in "$leaf" -noout -subject), valid until $not_after"
    [ -n "$timestamp_url" ] ||
        say "no --timestamp: the signature will stop verifying when the certificate expires, on $not_after"
}

# osslsigncode 2.9 waits for a time-stamp server's answer without any limit of its own.
sign_limit=30

# Why osslsigncode got no time stamp, from what it printed.
timestamp_failure() {
    if grep -q 'Connection refused' "$stage/sign.log"; then
        printf 'the connection was refused'
    elif grep -q 'code=[0-9]' "$stage/sign.log"; then
        printf 'it answered with HTTP status %s' "$(grep -o -m1 'code=[0-9]*' "$stage/sign.log" | cut -d= -f2)"
    elif grep -q 'content type' "$stage/sign.log"; then
        # OpenSSL 3.5 (Debian 13's) reads an answer's content type before its status, and names only the type.
        printf 'it answered with %s, not a time-stamp reply' \
            "$(grep -o -m1 'actual=[^ ,]*' "$stage/sign.log" | cut -d= -f2 | grep . || printf 'no content type')"
    elif grep -q 'Failed to convert timestamp reply' "$stage/sign.log"; then
        printf 'its answer is no RFC 3161 time stamp'
    else
        printf 'see what osslsigncode printed above'
    fi
}

sign() {  # unsigned exe, signed exe
    password_source
    check_certificate
    local status=0
    # --foreground: Ctrl+C reaches osslsigncode at once, not only when the limit is up.
    timeout --foreground -k 5 "$sign_limit" osslsigncode sign -pkcs12 "$sign_cert" -readpass "$read_pass" -h sha256 \
        -n Quorbit -i https://quorbit.example.org/ ${timestamp_url:+-ts "$timestamp_url"} -in "$1" -out "$2" \
        >"$stage/sign.log" 2>&1 || status=$?
    if [ "$status" != 0 ]; then
        cat "$stage/sign.log" >&2
        if [ "$status" = 124 ] || [ "$status" = 137 ]; then
            [ -n "$timestamp_url" ] && fail "no time stamp: the time-stamp server $timestamp_url did not answer within $sign_limit s"
            fail "osslsigncode did not end within $sign_limit s"
        fi
        [ -n "$timestamp_url" ] && grep -q 'timestamping failed' "$stage/sign.log" &&
            fail "no time stamp from $timestamp_url: $(timestamp_failure)"
        fail "osslsigncode could not sign Quorbit.exe"
    fi
    "$python" "$QUORBIT_ROOT/scripts/check_pe.py" --version "$version" "$2" >&2 ||
        fail "the signed Quorbit.exe failed its checks"
    osslsigncode remove-signature -in "$2" -out "$stage/stripped.exe" >/dev/null 2>&1 && cmp -s "$stage/stripped.exe" "$1" ||
        fail "taking the signature off again does not give back the unsigned Quorbit.exe"
}

exe=$stage/release/Quorbit.exe
if [ -n "$sign_cert" ]; then
    sign "$unsigned" "$exe"
else
    cp "$unsigned" "$exe"
fi

# --- The zip, BUILDINFO, SHA256SUMS ----------------------------------------------------------------

# Notepad before Windows 10 shows text right only with CR LF line ends.
crlf() { sed 's/\r$//; s/$/\r/'; }
cp "$exe" "$stage/zip/Quorbit.exe"
sed "s/@VERSION@/$version/" "$QUORBIT_ROOT/docs/release-readme.txt" | crlf >"$stage/zip/README.txt"
crlf <"$QUORBIT_ROOT/LICENSE" >"$stage/zip/LICENSE"
zip_name=Quorbit-$version-win32.zip
"$python" "$QUORBIT_ROOT/scripts/release_zip.py" "$stage/release/$zip_name" \
    "$stage/zip/Quorbit.exe" "$stage/zip/README.txt" "$stage/zip/LICENSE"

source_commit() {
    local commit
    if [ -n "${QUORBIT_SOURCE_COMMIT:-}" ]; then
        printf '%s\n' "$QUORBIT_SOURCE_COMMIT"
    elif commit=$(git -C "$QUORBIT_ROOT" rev-parse --verify -q HEAD 2>/dev/null) &&
        [ "$(git -C "$QUORBIT_ROOT" rev-parse --show-toplevel)" = "$QUORBIT_ROOT" ]; then
        if [ -n "$(git -C "$QUORBIT_ROOT" status --porcelain --untracked-files=normal)" ]; then
            printf '%s with uncommitted changes\n' "$commit"
        else
            printf '%s\n' "$commit"
        fi
    else
        printf 'unknown (not a git checkout)\n'
    fi
}

package_version() { dpkg-query -W -f='${Package} ${Version}' "$1" 2>/dev/null || printf '%s (not installed)' "$1"; }

{
    printf 'Quorbit %s for 32-bit Windows (x86)\n' "$version"
    printf 'source commit: %s\n' "$(source_commit)"
    printf 'What decides the bytes: with these versions, a clean build of this commit gives the same files.\n'
    printf '  compiler: %s; Debian packages %s, %s\n' "$(i686-w64-mingw32-g++-posix --version | head -n 1)" \
        "$(package_version g++-mingw-w64-i686-posix)" "$(package_version gcc-mingw-w64-i686-posix-runtime)"
    printf '  mingw-w64 headers and libraries: Debian package %s\n' "$(package_version mingw-w64-i686-dev)"
    printf '  binutils: %s; Debian package %s\n' "$(i686-w64-mingw32-ld --version | head -n 1)" \
        "$(package_version binutils-mingw-w64-i686)"
    printf '  CMake: %s; Debian package %s\n' "$(cmake --version | head -n 1)" "$(package_version cmake)"
    printf '  zip: Python %s zipfile, entries stored; Debian package %s\n' \
        "$("$python" -c 'import platform; print(platform.python_version())')" "$(package_version python3)"
    printf 'unsigned Quorbit.exe: SHA-256 %s\n' "$(sha256sum <"$unsigned" | cut -d' ' -f1)"
    if [ -n "$sign_cert" ]; then
        printf 'Quorbit.exe is signed (Authenticode, SHA-256) with %s; "osslsigncode remove-signature"\n' \
            "$(package_version osslsigncode)"
        printf 'gives back the unsigned Quorbit.exe above, byte for byte.\n'
    else
        printf 'Quorbit.exe is not signed.\n'
    fi
} >"$stage/release/BUILDINFO"

(cd "$stage/release" && sha256sum Quorbit.exe "$zip_name" >SHA256SUMS)

mv "$stage/release" "$dist"
say "wrote $dist"
cat "$dist/SHA256SUMS"
