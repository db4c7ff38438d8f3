#!/bin/bash
# scripts/package.sh --sign with a throwaway CA and certificates made here by openssl (nothing secret is
# kept): the signed exe verifies against that CA, taking the signature off gives back the unsigned
# release's exe byte for byte, the release around it passes its checks, and under Wine the signed exe
# answers exactly as the unsigned one. A wrong password, an expired certificate, one not meant for code
# signing and no password at all each make package.sh fail, say why, and leave no release behind.
# Usage: run_signing.sh UNSIGNED_DIST PREFIX64 PREFIX32   (UNSIGNED_DIST: scripts/package.sh's release of
#   this tree, unsigned)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/tests/e2e/wine_cases.sh"
unsigned=$1
declare -A prefix=([64]=$2 [32]=$3)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
certs=$work/certs
mkdir -p "$certs/ca"

# --- A throwaway CA and its certificates ---------------------------------------------------------

password=throwaway-$RANDOM$RANDOM
printf '%s\n' "$password" >"$certs/password"
printf 'not-%s\n' "$password" >"$certs/wrong-password"
: >"$certs/ca/index.txt"
echo 01 >"$certs/ca/serial"
cat >"$certs/ca.cnf" <<'EOF'
[ca]
default_ca = test
[test]
database = ca/index.txt
serial = ca/serial
new_certs_dir = ca
default_md = sha256
policy = any
[any]
commonName = supplied
EOF
make_certificates() {
    cd "$certs" &&
        openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj "/CN=Quorbit test CA" \
            -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" &&
        printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signing.ext &&
        printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' >tls.ext &&
        for name in signing expired tls; do
            openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=Quorbit test $name" || return 1
        done &&
        openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in signing.csr -out signing.crt -days 2 \
            -extfile signing.ext -notext &&
        openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in expired.csr -out expired.crt \
            -startdate 20200101000000Z -enddate 20200201000000Z -extfile signing.ext -notext &&
        openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in tls.csr -out tls.crt -days 2 \
            -extfile tls.ext -notext &&
        for name in signing expired tls; do
            openssl pkcs12 -export -out "$name.pfx" -inkey "$name.key" -in "$name.crt" -certfile ca.crt \
                -passout "file:password" || return 1
        done
}
if ! (make_certificates) >"$work/openssl.log" 2>&1; then
    cat "$work/openssl.log"
    fail "openssl could not make the throwaway certificates"
    summary "signing"
    exit 1
fi

package() {  # name of the release folder, environment assignments..., -- package.sh arguments...
    local name=$1
    shift
    local assignments=()
    while [ "$1" != -- ]; do assignments+=("$1"); shift; done
    shift
    env "${assignments[@]}" QUORBIT_DIST="$work/$name" bash "$root/scripts/package.sh" "$@" >"$work/$name.log" 2>&1
}

# --- Signed with the password from a file, and from the environment --------------------------------

if package signed QUORBIT_SIGN_PASSWORD_FILE="$certs/password" -- --sign "$certs/signing.pfx"; then
    pass "package.sh --sign with QUORBIT_SIGN_PASSWORD_FILE"
else
    fail "package.sh --sign with QUORBIT_SIGN_PASSWORD_FILE; it printed:"
    cat "$work/signed.log"
    summary "signing"
    exit 1
fi
signed=$work/signed/Quorbit.exe

if osslsigncode verify -CAfile "$certs/ca.crt" -in "$signed" >"$work/verify.log" 2>&1 &&
    grep -q '^Signature verification: ok' "$work/verify.log"; then
    pass "osslsigncode verify accepts the signed exe against the test CA"
else
    fail "osslsigncode verify against the test CA:"
    cat "$work/verify.log"
fi
if osslsigncode verify -in "$signed" >/dev/null 2>&1; then
    fail "osslsigncode verify accepted the signed exe without the test CA: the check proves nothing"
else
    pass "osslsigncode verify refuses the signature without the test CA"
fi
osslsigncode remove-signature -in "$signed" -out "$work/stripped.exe" >/dev/null 2>&1
if cmp -s "$work/stripped.exe" "$unsigned/Quorbit.exe"; then
    pass "remove-signature gives back the unsigned release's exe byte for byte"
else
    fail "remove-signature does not give back the unsigned exe"
fi
if python3 "$here/check_pe.py" "$signed" >"$work/check_pe.log" && python3 "$here/check_release.py" "$work/signed" >"$work/check_release.log"; then
    pass "the signed exe and its release pass check_pe.py and check_release.py"
else
    fail "the signed release's checks:"
    cat "$work/check_pe.log" "$work/check_release.log"
fi
if grep -q "unsigned Quorbit.exe: SHA-256 $(sha256sum <"$unsigned/Quorbit.exe" | cut -d' ' -f1)" "$work/signed/BUILDINFO"; then
    pass "the signed release's BUILDINFO gives the unsigned exe's SHA-256"
else
    fail "the signed release's BUILDINFO does not give the unsigned exe's SHA-256"
fi
if package signed-env QUORBIT_SIGN_PASSWORD="$password" -- --sign "$certs/signing.pfx" &&
    osslsigncode verify -CAfile "$certs/ca.crt" -in "$work/signed-env/Quorbit.exe" >/dev/null 2>&1; then
    pass "package.sh --sign with QUORBIT_SIGN_PASSWORD"
else
    fail "package.sh --sign with QUORBIT_SIGN_PASSWORD; it printed:"
    cat "$work/signed-env.log"
fi

# --- Signing failures: a clear message, and no release ---------------------------------------------

refused() {  # label, expected words, environment assignments..., -- package.sh arguments...
    local label=$1 words=$2 name
    shift 2
    name=refused-$(printf '%s' "$label" | tr -c 'a-z0-9' -)
    if package "$name" "$@"; then
        fail "$label: package.sh succeeded"
    elif ! grep -q "$words" "$work/$name.log"; then
        fail "$label: package.sh failed without saying \"$words\"; it printed:"
        cat "$work/$name.log"
    elif [ -e "$work/$name" ]; then
        fail "$label: package.sh failed but left $(ls "$work/$name" | tr '\n' ' ')"
    else
        pass "$label: refused ($(grep -m1 "$words" "$work/$name.log" | sed 's/^\[quorbit\] //'))"
    fi
}
refused "wrong password" "wrong password" QUORBIT_SIGN_PASSWORD_FILE="$certs/wrong-password" -- --sign "$certs/signing.pfx"
refused "expired certificate" "expired on" QUORBIT_SIGN_PASSWORD_FILE="$certs/password" -- --sign "$certs/expired.pfx"
refused "certificate not for code signing" "not for code signing" QUORBIT_SIGN_PASSWORD_FILE="$certs/password" -- \
    --sign "$certs/tls.pfx"
refused "no password given" "needs the certificate's password" -u QUORBIT_SIGN_PASSWORD -u QUORBIT_SIGN_PASSWORD_FILE -- \
    --sign "$certs/signing.pfx"

# --- Under Wine: the signed exe answers as the unsigned one -----------------------------------------

half() {  # bits, folder
    local bits=$1 arguments which status out
    cp "$unsigned/Quorbit.exe" "$2/unsigned.exe"
    cp "$signed" "$2/signed.exe"
    for arguments in "/v" ""; do
        for which in unsigned signed; do
            (cd "$2" && WINEPREFIX=${prefix[$bits]} bounded 120 wine "$which.exe" $arguments </dev/null >"$which.out" 2>/dev/null)
            status=$?
            printf '%s\n' "$status" >"$2/$which.status"
        done
        out="status $(cat "$2/unsigned.status"), $(wc -c <"$2/unsigned.out") bytes out"
        if timed_out "$(cat "$2/signed.status")" || timed_out "$(cat "$2/unsigned.status")"; then
            fail "[$bits-bit] Quorbit.exe ${arguments:-(no arguments)}: a run did not end within 120 s"
        elif [ "$(cat "$2/signed.status")" = "$(cat "$2/unsigned.status")" ] && cmp -s "$2/signed.out" "$2/unsigned.out" &&
            [ "$(cat "$2/unsigned.status")" = "$([ "$bits" = 64 ] && echo 0 || echo 1)" ]; then
            pass "[$bits-bit] signed and unsigned Quorbit.exe ${arguments:-(no arguments)}: $out"
        else
            fail "[$bits-bit] Quorbit.exe ${arguments:-(no arguments)}: signed gave status $(cat "$2/signed.status"), unsigned $out"
            od -c "$2/signed.out" | head -n 4
        fi
    done
}
in_halves half

summary "signing"
