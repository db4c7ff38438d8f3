#!/bin/bash
# scripts/package.sh --sign with a throwaway CA and certificates made here by openssl (nothing secret is
# kept): the signed exe verifies against that CA, taking the signature off gives back the unsigned
# release's exe byte for byte, the release around it passes its checks, and under Wine the signed exe
# answers exactly as the unsigned one. A wrong password, an expired certificate, one not meant for code
# signing and no password at all each make package.sh fail, say why, and leave no release behind.
# With --timestamp and a time-stamp authority of the test's own on 127.0.0.1 (tsa_server.py), the signature
# still verifies once the signing certificate has expired, where one without a time stamp fails; the rest
# holds as above. A time-stamp server that refuses the connection, never answers, or answers no time
# stamp stops package.sh within a bound, with a message and no release.
# Usage: run_signing.sh UNSIGNED_DIST PREFIX64 PREFIX32   (UNSIGNED_DIST: scripts/package.sh's release of
#   this tree, unsigned)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/tests/e2e/wine_cases.sh"
unsigned=$1
declare -A prefix=([64]=$2 [32]=$3)

# A process that has ended but is not yet reaped still answers kill -0.
alive() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$state" ] && [ "$state" != Z ]
}
# Ends a child of this shell: SIGTERM, and SIGKILL if it is still there 5 s later.
end_child() {
    local _
    kill -TERM "$1" 2>/dev/null
    for _ in $(seq 50); do
        alive "$1" || break
        sleep 0.1
    done
    alive "$1" && kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
# The time-stamp server and the case run in the background (both below) end with the test, however it ends.
stop_tsa() {
    [ -n "$tsa_pid" ] || return 0
    end_child "$tsa_pid"
    tsa_pid=''
}
stop_silent() {
    local child
    [ -n "$silent_pid" ] || return 0
    # Its child is package.sh's time limit, timeout, which passes the signal on to package.sh and osslsigncode.
    for child in $(ps -o pid= --ppid "$silent_pid"); do
        kill -TERM "$child" 2>/dev/null
    done
    end_child "$silent_pid"
    silent_pid=''
}
work=$(mktemp -d)
tsa_pid='' silent_pid=''
trap 'stop_silent; stop_tsa; rm -rf "${work:?}"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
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
# The time-stamp authority's configuration for "openssl ts -reply", its paths relative to $certs.
cat >"$certs/tsa.cnf" <<'EOF'
[tsa]
default_tsa = test
[test]
serial = tsa-serial
signer_cert = tsa.crt
signer_key = tsa.key
default_policy = 1.2.3.4.1
digests = sha256
signer_digest = sha256
EOF
echo 01 >"$certs/tsa-serial"
# The CA and the time-stamp authority outlive the 2-day signing certificate by far, as real ones do, so
# that a verification 10 days on can fail for one reason only: the signing certificate has expired.
make_certificates() {
    cd "$certs" &&
        openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 -subj "/CN=Quorbit test CA" \
            -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" &&
        printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signing.ext &&
        printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' >tls.ext &&
        printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' >tsa.ext &&
        for name in signing expired tls tsa; do
            openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=Quorbit test $name" || return 1
        done &&
        openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in signing.csr -out signing.crt -days 2 \
            -extfile signing.ext -notext &&
        openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in expired.csr -out expired.crt \
            -startdate 20200101000000Z -enddate 20200201000000Z -extfile signing.ext -notext &&
        openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in tls.csr -out tls.crt -days 2 \
            -extfile tls.ext -notext &&
        openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in tsa.csr -out tsa.crt -days 30 \
            -extfile tsa.ext -notext &&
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

# --- The test's own time-stamp authority ------------------------------------------------------------

# Started by this shell itself, not by a subshell: the server also ends by itself once its parent, $$,
# is gone. Debian's python3: pyenv's, first on the PATH here, takes seconds to start.
/usr/bin/python3 "$here/tsa_server.py" "$certs" $$ >"$work/tsa.port" 2>"$work/tsa.log" &
tsa_pid=$!
tsa_port='' closed_port=''
for _ in $(seq 300); do
    read -r tsa_port closed_port <"$work/tsa.port" 2>/dev/null
    [ -n "$closed_port" ] && (exec 3<>"/dev/tcp/127.0.0.1/$tsa_port") 2>/dev/null && break
    tsa_port=''
    alive "$tsa_pid" || break
    sleep 0.1
done
if [ -z "$tsa_port" ]; then
    cat "$work/tsa.log"
    fail "the time-stamp server did not take connections within 30 s"
    summary "signing"
    exit 1
fi
tsa_url=http://127.0.0.1:$tsa_port

package() {  # name of the release folder, environment assignments..., -- package.sh arguments...
    local name=$1
    shift
    local assignments=() limit=()
    while [ "$1" != -- ]; do assignments+=("$1"); shift; done
    shift
    # With package_limit=SECONDS set for the call, a package.sh that has not ended by then is stopped.
    [ -n "${package_limit:-}" ] && limit=(bounded "$package_limit")
    "${limit[@]}" env "${assignments[@]}" QUORBIT_DIST="$work/$name" bash "$root/scripts/package.sh" "$@" >"$work/$name.log" 2>&1
}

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

# Time-stamp servers that cannot be used. package.sh must give up on one that never answers within
# silent_bound seconds.
silent_bound=60
timestamp_refused() {  # case, folder (unused)
    local signing=(QUORBIT_SIGN_PASSWORD_FILE="$certs/password" -- --sign "$certs/signing.pfx" --timestamp) from took
    case $1 in
    refused)
        refused "time-stamp server refuses the connection" "no time stamp from .*: the connection was refused" \
            "${signing[@]}" "http://127.0.0.1:$closed_port" ;;
    silent)
        from=$(date +%s%N)
        package_limit=$((silent_bound * 2)) refused "time-stamp server never answers" \
            "no time stamp: the time-stamp server .* did not answer within" "${signing[@]}" "$tsa_url/silent"
        took=$((($(date +%s%N) - from) / 1000000))
        if [ "$took" -lt $((silent_bound * 1000)) ]; then
            pass "time-stamp server never answers: package.sh ended after $((took / 1000)).$((took % 1000 / 100)) s, within $silent_bound s"
        else
            fail "time-stamp server never answers: package.sh ended after $((took / 1000)) s, not within $silent_bound s"
        fi ;;
    garbage)
        refused "time-stamp server answers no time stamp" "no time stamp from .*: its answer is no RFC 3161 time stamp" \
            "${signing[@]}" "$tsa_url/garbage" ;;
    error)
        refused "time-stamp server answers HTTP 500" "no time stamp from .*: it answered with HTTP status 500" \
            "${signing[@]}" "$tsa_url/error" ;;
    esac
}

# The never-answering server holds package.sh for its whole limit: that case runs from here on beside
# the rest of the test, and is counted with the other failures.
counted "$work/silent" timestamp_refused silent &
silent_pid=$!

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
# A signed release holds the unsigned release's exe: the signature comes off to its bytes, the checks
# of the exe and of the release pass, and BUILDINFO gives the unsigned exe's SHA-256.
holds_the_unsigned_release() {  # label, release name
    local label=$1 release=$work/$2
    osslsigncode remove-signature -in "$release/Quorbit.exe" -out "$work/$2-stripped.exe" >/dev/null 2>&1
    if cmp -s "$work/$2-stripped.exe" "$unsigned/Quorbit.exe"; then
        pass "remove-signature on the $label exe gives back the unsigned release's exe byte for byte"
    else
        fail "remove-signature on the $label exe does not give back the unsigned exe"
    fi
    if python3 "$here/check_pe.py" "$release/Quorbit.exe" >"$work/$2-check_pe.log" &&
        python3 "$here/check_release.py" "$release" >"$work/$2-check_release.log"; then
        pass "the $label exe and its release pass check_pe.py and check_release.py"
    else
        fail "the $label release's checks:"
        cat "$work/$2-check_pe.log" "$work/$2-check_release.log"
    fi
    if grep -q "unsigned Quorbit.exe: SHA-256 $(sha256sum <"$unsigned/Quorbit.exe" | cut -d' ' -f1)" "$release/BUILDINFO"; then
        pass "the $label release's BUILDINFO gives the unsigned exe's SHA-256"
    else
        fail "the $label release's BUILDINFO does not give the unsigned exe's SHA-256"
    fi
}
holds_the_unsigned_release signed signed
if package signed-env QUORBIT_SIGN_PASSWORD="$password" -- --sign "$certs/signing.pfx" &&
    osslsigncode verify -CAfile "$certs/ca.crt" -in "$work/signed-env/Quorbit.exe" >/dev/null 2>&1; then
    pass "package.sh --sign with QUORBIT_SIGN_PASSWORD"
else
    fail "package.sh --sign with QUORBIT_SIGN_PASSWORD; it printed:"
    cat "$work/signed-env.log"
fi
no_timestamp_warning='will stop verifying when the certificate expires'
if [ "$(grep -c "$no_timestamp_warning" "$work/signed.log")" = 1 ]; then
    pass "without --timestamp, package.sh warns once: $(grep "$no_timestamp_warning" "$work/signed.log" | sed 's/^\[quorbit\] //')"
else
    fail "without --timestamp, package.sh does not say once that the signature $no_timestamp_warning; it printed:"
    cat "$work/signed.log"
fi

# --- Time-stamped: still verifies once the signing certificate has expired -------------------------

stamp_from=$(date +%s)
if package stamped QUORBIT_SIGN_PASSWORD_FILE="$certs/password" -- --sign "$certs/signing.pfx" --timestamp "$tsa_url"; then
    pass "package.sh --sign --timestamp $tsa_url"
else
    fail "package.sh --sign --timestamp $tsa_url; it printed:"
    cat "$work/stamped.log"
    echo "the time-stamp server's log:"
    cat "$work/tsa.log"
    summary "signing"
    exit 1
fi
stamp_until=$(date +%s)
stamped=$work/stamped/Quorbit.exe

# Every verification below is this one command, so that a failure is verification's own.
verify() {  # log name, exe, more osslsigncode verify options...
    local log=$work/$1.log exe=$2
    shift 2
    osslsigncode verify -CAfile "$certs/ca.crt" -TSA-CAfile "$certs/ca.crt" "$@" -in "$exe" >"$log" 2>&1 &&
        grep -q '^Signature verification: ok' "$log"
}
# A time that osslsigncode printed ("Dec 13 18:01:19 2026 GMT" after "LABEL: "), in seconds since 1970.
printed_time() {  # label, log
    local printed
    printed=$(sed -n "s/^[[:space:]]*$1: //p" "$2" | head -n 1)
    [ -n "$printed" ] && date -u -d "$printed" +%s
}
later=$((stamp_until + 10 * 86400))
later_printed=$(LC_ALL=C date -u -d "@$later" '+%b %e %H:%M:%S %Y GMT')

stamp_time=''
if verify stamped-now "$stamped" && grep -q '^Timestamp Server Signature verification: ok' "$work/stamped-now.log" &&
    stamp_time=$(printed_time 'Timestamp time' "$work/stamped-now.log") &&
    [ "$stamp_time" -ge "$stamp_from" ] && [ "$stamp_time" -le "$stamp_until" ]; then
    pass "the time-stamped exe verifies now against the test CA, time stamp and signature; stamped $(date -u -d "@$stamp_time")"
else
    fail "the time-stamped exe does not verify now, or its time stamp (${stamp_time:-none}) is not from $stamp_from to $stamp_until:"
    cat "$work/stamped-now.log"
fi
left=$((later - $(date +%s)))
if ! openssl x509 -in "$certs/signing.crt" -noout -checkend "$left" >/dev/null &&
    openssl x509 -in "$certs/ca.crt" -noout -checkend "$left" >/dev/null &&
    openssl x509 -in "$certs/tsa.crt" -noout -checkend "$left" >/dev/null; then
    pass "on $later_printed the signing certificate has expired, the CA's and the time-stamp authority's have not"
else
    fail "on $later_printed the signing certificate should have expired, the CA's and the time-stamp authority's not"
fi
if verify stamped-later "$stamped" -time "$later" &&
    grep -q '^Timestamp Server Signature verification: ok' "$work/stamped-later.log" && [ -n "$stamp_time" ] &&
    [ "$(printed_time 'Signature verification time' "$work/stamped-later.log")" = "$stamp_time" ]; then
    pass "on $later_printed the time-stamped exe still verifies, as of its time stamp"
else
    fail "on $later_printed the time-stamped exe does not verify as of its time stamp:"
    cat "$work/stamped-later.log"
fi
if verify signed-later "$signed" -time "$later"; then
    fail "on $later_printed the exe signed without a time stamp still verifies: the later time proves nothing"
elif grep -q '^Signature verification: failed' "$work/signed-later.log" &&
    grep -q 'certificate has expired' "$work/signed-later.log" &&
    grep -q "^Signature verification time: $later_printed" "$work/signed-later.log"; then
    pass "on $later_printed the exe signed without a time stamp fails: certificate has expired"
else
    fail "on $later_printed the exe signed without a time stamp fails, but not because its certificate has expired:"
    cat "$work/signed-later.log"
fi
holds_the_unsigned_release time-stamped stamped
if grep -q "$no_timestamp_warning" "$work/stamped.log"; then
    fail "with --timestamp, package.sh still says that the signature $no_timestamp_warning"
else
    pass "with --timestamp, package.sh does not say that the signature $no_timestamp_warning"
fi

# --- Signing failures: a clear message, and no release ---------------------------------------------

refused "wrong password" "wrong password" QUORBIT_SIGN_PASSWORD_FILE="$certs/wrong-password" -- --sign "$certs/signing.pfx"
refused "expired certificate" "expired on" QUORBIT_SIGN_PASSWORD_FILE="$certs/password" -- --sign "$certs/expired.pfx"
refused "certificate not for code signing" "not for code signing" QUORBIT_SIGN_PASSWORD_FILE="$certs/password" -- \
    --sign "$certs/tls.pfx"
refused "no password given" "needs the certificate's password" -u QUORBIT_SIGN_PASSWORD -u QUORBIT_SIGN_PASSWORD_FILE -- \
    --sign "$certs/signing.pfx"

side_by_side timestamp_refused refused garbage error
# Bounded: package.sh is stopped after package_limit.
wait "$silent_pid"
silent_pid=''
add_counts "$work/silent" "time-stamp server never answers"

# --- Under Wine: the signed and the time-stamped exe answer as the unsigned one ---------------------

half() {  # bits, folder
    local bits=$1 arguments which status out
    cp "$unsigned/Quorbit.exe" "$2/unsigned.exe"
    cp "$signed" "$2/signed.exe"
    cp "$stamped" "$2/stamped.exe"
    for arguments in "/v" ""; do
        for which in unsigned signed stamped; do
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
        if timed_out "$(cat "$2/stamped.status")"; then
            fail "[$bits-bit] time-stamped Quorbit.exe ${arguments:-(no arguments)}: the run did not end within 120 s"
        elif [ "$(cat "$2/stamped.status")" = "$(cat "$2/unsigned.status")" ] && cmp -s "$2/stamped.out" "$2/unsigned.out"; then
            pass "[$bits-bit] time-stamped Quorbit.exe ${arguments:-(no arguments)} answers as the unsigned one: $out"
        else
            fail "[$bits-bit] Quorbit.exe ${arguments:-(no arguments)}: time-stamped gave status $(cat "$2/stamped.status"), unsigned $out"
            od -c "$2/stamped.out" | head -n 4
        fi
    done
}
in_halves half

summary "signing"
