#!/bin/bash
# Quorbit.exe, the ProgramFiles(x86) check and the PROCESSOR_ARCHITEW6432 check, run side by side by one batch
# file, must give the same answer as each other and as the prefix: 64 in the 64-bit prefix (from its 64-bit and
# its 32-bit cmd.exe), 32 in the 32-bit one.
# Usage: run_agreement.sh QUORBIT_EXE BITS PREFIX   (BITS: 64 or 32, the prefix's Windows)
set -uo pipefail
source "$(dirname "$0")/wine_cases.sh"
exe=$1
bits=$2
prefix=$3
one_prefix "$bits" "$prefix"
work=$(mktemp -d)
trap 'rm -rf "${work:?}"' EXIT
cp "$exe" "$work/Quorbit.exe"

# PROCESSOR_ARCHITEW6432 is set only in a 32-bit process on 64-bit Windows, so the batch-file idiom
# reads it together with PROCESSOR_ARCHITECTURE (AMD64 in a 64-bit cmd.exe).
cat <<'EOF' | sed 's/$/\r/' >"$work/agree.bat"
@echo off
Quorbit.exe
echo quorbit_status=%ERRORLEVEL%
if defined ProgramFiles(x86) (echo programfiles_x86=64) else (echo programfiles_x86=32)
set arch=64
if /i "%PROCESSOR_ARCHITECTURE%"=="x86" if not defined PROCESSOR_ARCHITEW6432 set arch=32
echo architew6432=%arch%
echo cmd_architecture=%PROCESSOR_ARCHITECTURE%
EOF

value() {  # key, output
    printf '%s\n' "$2" | tr -d '\r' | sed -n "s/^$1=//p" | head -n 1
}

run() {  # bitness of the cmd.exe (Wine's loader for it), its path, the PROCESSOR_ARCHITECTURE it must see
    local loader cmd=$2 cmd_arch=$3 out status quorbit files arch run_status
    # Wine's own loader, so that the cmd.exe runs with the bitness asked for.
    loader=$(wine_loader "$1") || return 1
    # A Wine that lost its wineserver can wait for ever: a run that hangs fails instead.
    out=$(cd "$work" && WINEPREFIX=$prefix bounded 300 "$loader" "$cmd" /c agree.bat </dev/null 2>/dev/null)
    run_status=$?
    status=$(value quorbit_status "$out")
    case $status in 0) quorbit=64 ;; 1) quorbit=32 ;; *) quorbit="status:${status:-none}" ;; esac
    files=$(value programfiles_x86 "$out")
    arch=$(value architew6432 "$out")
    printf '%-15s %-28s %-8s %-18s %s\n' "$bits-bit prefix" "$cmd" "$quorbit" "${files:-?}" "${arch:-?}"
    if timed_out "$run_status"; then
        fail "[$bits-bit] $cmd /c agree.bat did not end within 300 s; it printed:"
        printf '%s\n' "$out"
    elif [ "$quorbit" = "$bits" ] && [ "$files" = "$bits" ] && [ "$arch" = "$bits" ] \
        && [ "$(value cmd_architecture "$out")" = "$cmd_arch" ]; then
        passed=$((passed + 1))
    else
        fail "[$bits-bit] want $bits from all three, in a cmd.exe with PROCESSOR_ARCHITECTURE=$cmd_arch; the batch printed:"
        printf '%s\n' "$out"
    fi
}

# Every cmd.exe of the prefix: 64-bit Windows has a 64-bit and a 32-bit one.
printf '%-15s %-28s %-8s %-18s %s\n' "Windows" "cmd.exe" "Quorbit" "ProgramFiles(x86)" "PROCESSOR_ARCHITEW6432"
if [ "$bits" = 64 ]; then
    run 64 'C:\windows\system32\cmd.exe' AMD64
    run 32 'C:\windows\syswow64\cmd.exe' x86
else
    run 32 'C:\windows\system32\cmd.exe' x86
fi
summary "agreement, $bits-bit prefix"
