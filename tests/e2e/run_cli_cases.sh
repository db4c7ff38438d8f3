#!/bin/bash
# Runs every line of cli_cases.txt through cmd.exe in both prefixes and compares status and bytes.
# Usage: run_cli_cases.sh QUORBIT_EXE PREFIX64 PREFIX32
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine_cases.sh"
exe=$1
declare -A prefix=([64]=$2 [32]=$3)
# The cmd.exe that a batch file gets on each Windows: the 64-bit one on 64-bit Windows (started by
# Wine's 64-bit loader, which also spares it the emulation of the 32-bit one).
declare -A loader=([64]=/usr/lib/wine/wine64 [32]=/usr/lib/wine/wine)

trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; s=${s%"${s##*[![:space:]]}"}; printf '%s' "$s"; }

statuses=() outputs=() commands=()
while IFS= read -r line; do
    case $line in '#'* | '') continue ;; esac
    IFS='|' read -r status output command <<<"$line"
    statuses+=("$(trim "$status")")
    outputs+=("$(trim "$output")")
    commands+=("$(trim "$command")")
done <"$here/cli_cases.txt"

# One batch file runs every case, each with its output and status kept in files of its own.
cases_batch() {
    printf '@echo off\r\n'
    for i in "${!commands[@]}"; do
        printf 'Quorbit.exe %b >out%d.txt\r\n' "${commands[$i]}" "$i"
        printf '>rc%d.txt echo %%ERRORLEVEL%%\r\n' "$i"
    done
}

half() {  # bits, folder
    local bits=$1 work=$2 status i want_status want got got_status
    cp "$exe" "$work/Quorbit.exe"
    # A folder full of files: a wildcard that were expanded would make more than ten arguments.
    for i in $(seq 1 15); do : >"$work/file$i.txt"; done
    cases_batch >"$work/cases.bat"
    (cd "$work" && WINEPREFIX=${prefix[$bits]} bounded 600 "${loader[$bits]}" cmd /c cases.bat </dev/null >/dev/null 2>&1)
    status=$?
    timed_out $status && fail "[$bits-bit] cmd /c cases.bat did not end within 600 s"
    for i in "${!commands[@]}"; do
        want_status=${statuses[$i]}
        [ "$want_status" = P ] && { [ "$bits" = 64 ] && want_status=0 || want_status=1; }
        want=$(printf '%b' "${outputs[$i]//\{bits\}/$bits}" | od -An -c)
        got=$(od -An -c <"$work/out$i.txt" 2>/dev/null)
        got_status=$(tr -d ' \r\n' <"$work/rc$i.txt" 2>/dev/null)
        if [ "$got_status" = "$want_status" ] && [ "$got" = "$want" ]; then
            passed=$((passed + 1))
        else
            fail "[$bits-bit] Quorbit.exe ${commands[$i]}"
            printf '  status %s, want %s\n  output:%s\n  want:  %s\n' "$got_status" "$want_status" "$got" "$want"
        fi
    done
}

in_halves half
summary "command-line cases"
