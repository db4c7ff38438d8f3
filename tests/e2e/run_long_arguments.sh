#!/bin/bash
# Very long arguments and command lines, passed by Wine straight from argv (beyond cmd's line limit).
# Usage: run_long_arguments.sh QUORBIT_EXE PREFIX64
set -uo pipefail
source "$(dirname "$0")/wine_cases.sh"
exe=$1
export WINEPREFIX=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
verbose=$(printf ' \xfe Windows version is 64 bit\r\n' | od -An -c)

check() {  # name, expected status, expected output (od form), arguments...
    local name=$1 want_status=$2 want=$3 got got_status
    shift 3
    bounded 60 wine "$exe" "$@" </dev/null >"$out" 2>/dev/null
    got_status=$?
    got=$(od -An -c <"$out")
    if timed_out "$got_status"; then
        fail "$name: did not end within 60 s"
    elif [ "$got_status" = "$want_status" ] && [ "$got" = "$want" ]; then
        pass "$name"
    else
        fail "$name: status $got_status (want $want_status)"
        printf '  output:%s\n  want:  %s\n' "$got" "$want"
    fi
}

x5000=$(head -c 5000 /dev/zero | tr '\0' x)
check "one argument of 5000 characters" 0 "" "$x5000"
check "verbose switch of 8000 characters" 0 "$verbose" "/v$x5000$x5000"
check "ten arguments of 3000 characters" 0 "$verbose" /v "${x5000:0:3000}" "${x5000:0:3000}" "${x5000:0:3000}" \
    "${x5000:0:3000}" "${x5000:0:3000}" "${x5000:0:3000}" "${x5000:0:3000}" "${x5000:0:3000}" "${x5000:0:3000}"
check "command line near 32767 characters" 0 "$verbose" /v "${x5000}" "${x5000}" "${x5000}" "${x5000}" "${x5000}" \
    "${x5000}" "${x5000:0:2000}"
many_empty=()
for i in $(seq 1 30); do many_empty+=(""); done
check "thirty empty arguments" 1 "$(printf 'Too many parameters: use Quorbit /? for help\r\n' | od -An -c)" "${many_empty[@]}"
summary "long arguments"
