#!/bin/bash
# Quorbit.exe, the ProgramFiles(x86) check and the PROCESSOR_ARCHITEW6432 check, run side by side by one batch
# file, must give the same answer as each other and as the prefix: 64 in the 64-bit prefix, 32 in the 32-bit one.
# Usage: run_agreement.sh QUORBIT_EXE PREFIX64 PREFIX32
set -uo pipefail
source "$(dirname "$0")/wine_cases.sh"
exe=$1
prefix64=$2
prefix32=$3
# Wine's own loaders, so that each cmd.exe below runs with the bitness asked for.
wine32=/usr/lib/wine/wine
wine64=/usr/lib/wine/wine64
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

run() {  # expected bits, prefix, loader, cmd.exe path, expected PROCESSOR_ARCHITECTURE of that cmd.exe
    local bits=$1 prefix=$2 loader=$3 cmd=$4 cmd_arch=$5 out status quorbit files arch run_status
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
        fail "want $bits from all three, in a cmd.exe with PROCESSOR_ARCHITECTURE=$cmd_arch; the batch printed:"
        printf '%s\n' "$out"
    fi
}

run_spec() {  # "bits|prefix|loader|cmd|PROCESSOR_ARCHITECTURE", folder (unused)
    local bits prefix loader cmd cmd_arch
    IFS='|' read -r bits prefix loader cmd cmd_arch <<<"$1"
    run "$bits" "$prefix" "$loader" "$cmd" "$cmd_arch"
}

# The three runs side by side; the table comes out in order afterwards.
printf '%-15s %-28s %-8s %-18s %s\n' "Windows" "cmd.exe" "Quorbit" "ProgramFiles(x86)" "PROCESSOR_ARCHITEW6432"
side_by_side run_spec "64|$prefix64|$wine64|C:\windows\system32\cmd.exe|AMD64" \
    "64|$prefix64|$wine32|C:\windows\syswow64\cmd.exe|x86" \
    "32|$prefix32|$wine32|C:\windows\system32\cmd.exe|x86"
summary "agreement"
