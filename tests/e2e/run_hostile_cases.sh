#!/bin/bash
# Quorbit.exe where batch tools really run: standard output closed, on a full device or a pipe whose
# reader has gone; command lines of quotes only, up to Windows' limit; the help with no console at all;
# /? and /v while another process reads the console's input. Every case must end within seconds with
# its status, and what it writes must be exactly what is expected, where it can be read back.
# Usage: run_hostile_cases.sh QUORBIT_EXE HOSTILE_LAUNCHER_EXE BITS PREFIX   (both exes 32-bit builds; BITS: 64
#        or 32, the prefix's Windows)
set -uo pipefail
source "$(dirname "$0")/wine_cases.sh"
exe=$1
launcher=$2
bits=$3
one_prefix "$bits" "$4"
declare -A by_probe=([64]=0 [32]=1)
limit=30  # seconds for one case, Wine's start-up included; a case taking more than 20 fails
export WINEPREFIX=$4 WINEDEBUG=-all TERM=xterm
work=$(mktemp -d)
trap 'rm -rf "${work:?}"' EXIT

# The help as it reaches a redirected standard output when no key can be read: lines 1 to 39, each
# ending in CR CR LF, then the End prompt, once. Checked for its shape; the text itself is the unit
# tests' business.
help_once() {  # file
    [ "$(head -n 39 "$1" | grep -c $'\r\r$')" = 39 ] && [ "$(tail -n +40 "$1")" = "-- End - ESC to Close --" ] &&
        [ "$(grep -c 'Batch tool to detect if Windows is 64-bit or not' "$1")" = 1 ] && ! grep -q 'Quorbit v1' "$1"
}

verbose_line() {  # bits; as printf %b escapes
    printf ' \\xfe Windows version is %s bit\\r\\n' "$1"
}

# Runs wine on Quorbit.exe with standard output as asked; sets status and ms.
run_quorbit() {  # bits, stdout (closed, full, gone, file), arguments...
    local bits=$1 how=$2 start
    shift 2
    start=$(date +%s%N)
    case $how in
    closed) (cd "$work" && bounded "$limit" wine Quorbit.exe "$@" </dev/null >&- 2>/dev/null) ;;
    full) (cd "$work" && bounded "$limit" wine Quorbit.exe "$@" </dev/null >/dev/full 2>/dev/null) ;;
    gone)
        # Reader and writer meet at the fifo; the reader is gone before Quorbit starts.
        rm -f "$work/fifo" && mkfifo "$work/fifo"
        (exec 3<"$work/fifo") &
        exec 4>"$work/fifo"
        wait $!
        (cd "$work" && bounded "$limit" wine Quorbit.exe "$@" </dev/null >&4 2>/dev/null)
        ;;
    file) (cd "$work" && bounded "$limit" wine Quorbit.exe "$@" </dev/null >out.txt 2>/dev/null) ;;
    esac
    status=$?
    [ "$how" = gone ] && exec 4>&-
    ms=$((($(date +%s%N) - start) / 1000000))
}

report_value() {  # key
    sed -n "s/^$1 //p" "$work/report"
}

# What a case must see, each a condition for expect (wine_cases.sh), on the last run's status, time,
# output and report.
in_time() { [ "$ms" -lt 20000 ]; }
status_in_time() { [ "$status" = "$1" ] && in_time; }
silent_status_in_time() { status_in_time "$1" && [ ! -s "$work/out.txt" ]; }
help_once_in_time() { help_once "$work/out.txt" && status_in_time 0; }
same_help_in_time() { help_once_in_time && cmp -s "$work/out.txt" "$work/help.txt"; }
# Another process read the console all along, and the console's input mode is as it was.
beside_a_reader() {  # expected output (printf %b escapes), expected status
    cmp -s "$work/out.txt" <(printf '%b' "$1") && [ "$status" = "$2" ] &&
        [ "$(report_value mode_before)" = "$(report_value mode_after)" ] && [ "$(report_value milliseconds)" -lt 20000 ]
}
verbose_beside_a_reader() { beside_a_reader "$(verbose_line "$1")" "${by_probe[$1]}" && [ "$(report_value holder)" = reading ]; }

# Runs the launcher, inside a terminal (so that Wine gives it a console) when asked; sets status, ms
# and report (the launcher's report, one line).
run_launcher() {  # bits, console (yes, no), launcher arguments...
    local bits=$1 console=$2 start command
    shift 2
    rm -f "$work/report.txt" "$work/report" "$work/out.txt"
    start=$(date +%s%N)
    if [ "$console" = yes ]; then
        printf -v command '%q ' wine launcher.exe "$@"
        (cd "$work" && bounded "$limit" script -qec "$command" /dev/null </dev/null >/dev/null 2>&1)
    else
        (cd "$work" && bounded "$limit" wine launcher.exe "$@" </dev/null >/dev/null 2>&1)
    fi
    ms=$((($(date +%s%N) - start) / 1000000))
    # The launcher writes its report in text mode: CR LF line ends.
    : >"$work/report"
    [ -f "$work/report.txt" ] && tr -d '\r' <"$work/report.txt" >"$work/report"
    report=$(tr '\n' ' ' <"$work/report")
    status=$(report_value status)
}


cases() {  # bits
    local bits=$1 how arguments want quotes name
    cp "$exe" "$work/Quorbit.exe"
    cp "$launcher" "$work/launcher.exe"

    # A first start brings up the prefix's Wine server and services with ordinary handles, so that
    # only Quorbit runs with the broken ones below.
    run_quorbit "$bits" file

    # Broken standard output: the status stays what it would have been, and nothing hangs or crashes.
    for how in closed full gone; do
        for arguments in "/v" "/?"; do
            want=${by_probe[$bits]}
            [ "$arguments" = "/?" ] && want=0
            run_quorbit "$bits" "$how" "$arguments"
            expect "[$bits-bit] standard output $how: Quorbit.exe $arguments" "status $status, want $want, $ms ms" \
                status_in_time "$want"
        done
    done

    # Command lines of nothing but quotes, given to CreateProcess as they are: at most ten arguments,
    # none of them a switch, so no output and the status of the probe.
    for quotes in '"' '"""' '""""""""' '" " " " " " " " " "' "$(head -c 32754 /dev/zero | tr '\0' '"')"; do
        printf 'Quorbit.exe %s' "$quotes" >"$work/line.txt"
        run_launcher "$bits" no raw report.txt out.txt line.txt
        name="Quorbit.exe ${quotes:0:20}"
        [ ${#quotes} -gt 20 ] && name="$name... (${#quotes} quotes, $(wc -c <"$work/line.txt") characters)"
        expect "[$bits-bit] quotes only: $name" \
            "status $status, want ${by_probe[$bits]}, $(wc -c <"$work/out.txt") bytes out, $ms ms" \
            silent_status_in_time "${by_probe[$bits]}"
    done

    # No console at all, standard output to a file: the help is written once and ends with status 0.
    run_quorbit "$bits" file /?
    expect "[$bits-bit] /? started with no console" "status $status, $(wc -c <"$work/out.txt") bytes out, $ms ms" \
        help_once_in_time
    cp "$work/out.txt" "$work/help.txt"

    run_launcher "$bits" yes detached report.txt out.txt Quorbit.exe /?
    expect "[$bits-bit] /? detached from its parent's console" \
        "$report$(wc -c <"$work/out.txt") bytes out, $ms ms in all" same_help_in_time

    # Another process reads the console's input all along. /v never waits for a key; /? ends at the
    # first ESC that reaches it, with only line 1 written before its first More prompt.
    run_launcher "$bits" yes rival report.txt out.txt none Quorbit.exe /v
    expect "[$bits-bit] /v while another process reads the console" "$report$ms ms in all" \
        verbose_beside_a_reader "$bits"

    run_launcher "$bits" yes rival report.txt out.txt esc Quorbit.exe /?
    expect "[$bits-bit] /? while another process reads the console" "$report$ms ms in all" \
        beside_a_reader '\r\r\n' 0
}

cases "$bits"
summary "hostile cases, $bits-bit prefix"
