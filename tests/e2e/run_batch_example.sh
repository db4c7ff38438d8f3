#!/bin/bash
# The example batch file from the tool's own help text (lines 11 to 27), run by cmd.exe in both
# prefixes, must take the 64-bit branch on 64-bit Windows and the 32-bit branch on 32-bit Windows.
# Usage: run_batch_example.sh QUORBIT_EXE PREFIX64 PREFIX32
set -uo pipefail
exe=$1
declare -A prefix=([64]=$2 [32]=$3)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/Quorbit.exe"

# With no console to read keys from, the help is written once to the redirected output.
(cd "$work" && WINEPREFIX=${prefix[64]} timeout 60 wine Quorbit.exe /? </dev/null >help.txt 2>/dev/null)
sed -n '11,27p' "$work/help.txt" | tr -d '\r' | sed 's/$/\r/' >"$work/example.bat"
if ! grep -q '^IF ERRORLEVEL 1 GOTO win_32' "$work/example.bat"; then
    echo "FAIL: the help text did not give the example batch file"
    cat -A "$work/help.txt" | head -30
    exit 1
fi

passed=0 failed=0
for bits in 64 32; do
    got=$(cd "$work" && WINEPREFIX=${prefix[$bits]} timeout 120 wine cmd /c example.bat </dev/null 2>/dev/null | tr -d '\r')
    if [ "$got" = "Windows $bits bit" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL [%s-bit] example batch printed: %q\n' "$bits" "$got"
    fi
done
printf 'batch example: %d passed, %d failed\n' "$passed" "$failed"
[ "$failed" = 0 ]
