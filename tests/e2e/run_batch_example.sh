#!/bin/bash
# The example batch file from the tool's own help text (between its two dashed lines), run by cmd.exe
# in one prefix, must take the 64-bit branch on 64-bit Windows and the 32-bit branch on 32-bit
# Windows, and run to its end: a GOTO to a label that the example lost would end it early.
# Usage: run_batch_example.sh QUORBIT_EXE BITS PREFIX   (BITS: 64 or 32, the prefix's Windows)
set -uo pipefail
source "$(dirname "$0")/wine_cases.sh"
exe=$1
bits=$2
prefix=$3
one_prefix "$bits" "$prefix"
work=$(mktemp -d)
trap 'rm -rf "${work:?}"' EXIT
cp "$exe" "$work/Quorbit.exe"

# With no console to read keys from, the help is written once to the redirected output.
(cd "$work" && WINEPREFIX=$prefix bounded 60 wine Quorbit.exe /? </dev/null >help.txt 2>/dev/null)
status=$?
# What follows the example's last line shows that the batch got there.
{
    tr -d '\r' <"$work/help.txt" | awk '/^-+$/ { dashes++; next } dashes == 1'
    echo 'ECHO ran to the end'
} | sed 's/$/\r/' >"$work/example.bat"
if [ $status != 0 ] || [ "$(tr -d '\r' <"$work/help.txt" | grep -c '^-\+$')" != 2 ] ||
    ! grep -q '^IF ERRORLEVEL 1 GOTO win_32' "$work/example.bat"; then
    fail "the help text did not give the example batch file (status $status$(timed_out $status && echo ': timed out'))"
    cat -A "$work/help.txt" | head -30
    exit 1
fi

# The cmd.exe that a batch file gets on each Windows: the 64-bit one on 64-bit Windows (started by
# Wine's 64-bit loader, which also spares it the emulation of the 32-bit one).
got=$(cd "$work" && WINEPREFIX=$prefix bounded 120 "$(wine_loader "$bits")" cmd /c example.bat </dev/null 2>/dev/null | tr -d '\r')
status=$?  # pipefail: the status of the Wine run, unless tr failed
if timed_out "$status"; then
    fail "[$bits-bit] example batch did not end within 120 s (it printed: $(printf '%q' "$got"))"
elif [ "$got" = "Windows $bits bit"$'\n'"ran to the end" ]; then
    pass "[$bits-bit] example batch printed: Windows $bits bit, and ran to its end"
else
    fail "[$bits-bit] example batch printed: $(printf '%q' "$got")"
fi
summary "batch example, $bits-bit prefix"
