#!/bin/bash
# What the help costs while it waits at a More prompt in a real Wine console window: processor time
# of the waiting Quorbit.exe, and the delay from a key to the next screen being drawn.
# Usage: bench/help_wait.sh [EXE ...]   (default: the windows-i686 product and the windows-x86_64 copy)
#   WAIT_SECONDS (default 10): how long the idle processor time is measured
#   ROUNDS (default 10): key presses timed, each way (Page Down at the first page's More prompt,
#   Up at the End prompt)
#   POLL_MS (default 1): how often the screen is read while a key is timed
# A benchmark, not a test: it prints figures and checks nothing against a goal.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/setup.sh"
source "$root/tests/lib/console.sh"
source "$root/tests/lib/console/help_screen.sh"
wait_seconds=${WAIT_SECONDS:-10}
rounds=${ROUNDS:-10}
poll_ms=${POLL_MS:-1}

set -e
need_build_tools
need_wine
need_packages xvfb xdotool x11-utils imagemagick
run_start bench
prefix=$(run_prefix 64)
x86_64=$(build_preset windows-x86_64)
i686=$(build_preset windows-i686)
if [ $# -eq 0 ]; then
    set -- "$i686/Quorbit.exe" "$x86_64/Quorbit.exe"
fi
dump_exe=$x86_64/tests/wine_tools/console_dump.exe
set +e

work=$(mktemp -d)
trap 'cs_cleanup; rm -rf "${work:?}"; run_stop' EXIT
trap 'exit 1' TERM INT
clk_tck=$(getconf CLK_TCK)

# Processor time of a Linux process, all its threads: in clock ticks (utime + stime of
# /proc/PID/stat) and in nanoseconds (the scheduler's own count, /proc/PID/task/*/schedstat).
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f\n", n }'; }

# The one process of this session whose command line names the program (for a 32-bit exe, the
# qemu process that runs Wine and the exe; for a 64-bit one, the Wine process itself).
pid_of() {
    local pid command
    while read -r pid command; do
        case $command in
        *"$1"*) printf '%s\n' "$pid" && return 0 ;;
        esac
    done < <(tagged "$CS_SESSION_TAG")
    return 1
}

# The machine field of a PE file's header.
machine_of() {
    local pe
    pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    case $(od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' ') in
    014c) echo "32-bit x86" ;;
    8664) echo "x86-64" ;;
    *) echo "unknown machine" ;;
    esac
}

# Sends KEY while console_dump watches the window. Prints, in milliseconds: from just before
# xdotool starts to the first change of the screen and to the last change before it stays still;
# xdotool's own run time; and the same two delays counted from the moment the key showed up in
# the console's input queue ("-" when the program took it before the watcher saw it).
timed_key() {  # key, name
    local key=$1 name=$2 sent done_sending queued first last
    rm -f "$work/ipc/$name" "$work/ipc/$name.armed"
    cs_request watch "$name" 300 10000 "$poll_ms"
    wait_until "$(limit_share 1/180)" test -f "$work/ipc/$name.armed" || return 1
    sent=$(date +%s%6N)
    cs_key "$key"
    done_sending=$(date +%s%6N)
    wait_until "$(limit_share 1/90)" test -f "$work/ipc/$name" || return 1
    queued=$(cs_value "$work/ipc/$name" key_queued_us)
    first=$(cs_value "$work/ipc/$name" first_change_us)
    last=$(cs_value "$work/ipc/$name" last_change_us)
    [ "${first:-0}" != 0 ] || return 1
    awk -v s="$sent" -v d="$done_sending" -v q="${queued:-0}" -v f="$first" -v l="$last" 'BEGIN {
        printf "%.1f %.1f %.1f", (f - s) / 1000, (l - s) / 1000, (d - s) / 1000
        if (q > 0) printf " %.1f %.1f\n", (f - q) / 1000, (l - q) / 1000; else print " - -" }'
}

# The delays of one kind of key, from the lines that timed_key printed.
report() {  # file of timed_key lines
    printf '  from xdotool start to first change:   %s\n' "$(cut -d' ' -f1 "$1" | summary)"
    printf '  from xdotool start to fully drawn:    %s\n' "$(cut -d' ' -f2 "$1" | summary)"
    printf '  from key queued to first change:      %s\n' "$(awk '$4 != "-" { print $4 }' "$1" | summary)"
    printf '  from key queued to fully drawn:       %s\n' "$(awk '$5 != "-" { print $5 }' "$1" | summary)"
}

# min / median / max of a column of numbers.
summary() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) { print "no data"; exit }
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "min %6.1f  median %6.1f  max %6.1f ms (%d keys)", v[1], m, v[NR], NR }'
}

# Busy and idle clock ticks of the whole machine (all cores; steal counts as busy).
machine_ticks() { awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9, $5 + $6 }' /proc/stat; }

# Processor time of Quorbit.exe and of the console host over WAIT_SECONDS of waiting, with the
# dump server told to keep still meanwhile; also how busy the machine was, since others share it.
measure_wait() {  # label
    local q0 q1 c0 c1 qn0 qn1 cn0 cn1 t0 t1 m0 m1 events
    cs_dump queue.txt && events=$(cs_value "$work/ipc/queue.txt" input_events)
    cs_request pause $(((wait_seconds + 3) * 1000))
    sleep 1
    q0=$(cpu_ticks "$quorbit") c0=$(cpu_ticks "$conhost") qn0=$(cpu_ns "$quorbit") cn0=$(cpu_ns "$conhost")
    m0=$(machine_ticks) t0=$(date +%s%N)
    sleep "$wait_seconds"
    q1=$(cpu_ticks "$quorbit") c1=$(cpu_ticks "$conhost") qn1=$(cpu_ns "$quorbit") cn1=$(cpu_ns "$conhost")
    m1=$(machine_ticks) t1=$(date +%s%N)
    awk -v label="$1" -v q=$((q1 - q0)) -v c=$((c1 - c0)) -v qn=$((qn1 - qn0)) -v cn=$((cn1 - cn0)) \
        -v hz="$clk_tck" -v ns=$((t1 - t0)) -v m0="$m0" -v m1="$m1" -v events="${events:-?}" 'BEGIN {
        s = ns / 1e9
        split(m0, a, " "); split(m1, b, " ")
        busy = b[1] - a[1]; idle = b[2] - a[2]
        printf "%s, %.2f s; processor time and share of one core:\n", label, s
        printf "  Quorbit.exe  %7.1f ms = %5.2f %%   (clock ticks: %d = %.2f %%)\n", qn / 1e6, 100 * qn / ns, q, 100 * q / hz / s
        printf "  conhost.exe  %7.1f ms = %5.2f %%   (clock ticks: %d = %.2f %%)\n", cn / 1e6, 100 * cn / ns, c, 100 * c / hz / s
        printf "  (events in the console input queue: %s; whole machine %.0f %% busy meanwhile)\n", events, 100 * busy / (busy + idle)
    }'
    # The dump server answers again once its pause is over.
    sleep 2.5
}

help_lines "$i686/version.txt" || exit 1
cs_init "$work" "$prefix" "$dump_exe" || exit 1
cs_start_display || exit 1
cs_start_keeper || exit 1
printf '@echo off\r\ncd /d "%%~dp0"\r\nstart /b console_dump.exe --serve ipc %d\r\nQuorbit.exe /?\r\n>ipc\\quit echo quit\r\n' \
    $((2 * wait_seconds + 10 * rounds + 120)) >"$work/wait.bat"

for exe in "$@"; do
    printf '\n== %s (%s)\n' "$exe" "$(machine_of "$exe")"
    cp "$exe" "$work/Quorbit.exe"
    if ! cs_open_session wait.bat; then
        echo "no console window"
        continue
    fi
    wait_prompt screen.txt 23 "$more_prompt" || continue
    quorbit=$(pid_of Quorbit.exe) || { echo "Quorbit.exe's process not found"; continue; }
    conhost=$(pid_of conhost.exe)

    # Let start-up work die down, then measure a quiet wait.
    measure_wait "waiting at the More prompt (a key test every 50 ms)"

    : >"$work/down.txt"
    : >"$work/up.txt"
    for ((r = 1; r <= rounds; r++)); do
        timed_key Next "down$r" >>"$work/down.txt" || { echo "round $r: Page Down not seen"; break; }
        wait_prompt screen.txt 17 "$end_prompt" || break
        timed_key Up "up$r" >>"$work/up.txt" || { echo "round $r: Up not seen"; break; }
        wait_prompt screen.txt 23 "$more_prompt" || break
    done
    echo "Page Down at the More prompt (polled every 50 ms) -> lines 23-39 and the End prompt:"
    report "$work/down.txt"
    echo "Up at the End prompt (a blocking read) -> the first page and the More prompt:"
    report "$work/up.txt"
    printf '  (xdotool start to exit:               %s)\n' "$(cut -d' ' -f3 "$work/down.txt" "$work/up.txt" | summary)"
    # For comparison: the End prompt waits in one blocking read, with no polling at all.
    cs_key Next
    wait_prompt screen.txt 17 "$end_prompt" && measure_wait "waiting at the End prompt (a blocking read)"
    cs_key Escape
    cs_end_session "$(limit_share 1/60)"
done
cat <<'EOF'

Figures: processor time of the process that runs Quorbit.exe, all threads, from the scheduler
(/proc/<pid>/task/*/schedstat) with /proc/<pid>/stat's clock ticks beside it. Screen times come from
console_dump.exe reading the console's window about every millisecond, on the wall clock that Wine
shares with Linux. "From xdotool start" includes xdotool's start-up and X delivering the key to
Wine; "from key queued" starts when the key event stood in the console's input queue, which the
watcher sees only while the program polls (at a More prompt), not when a blocking read takes it at
once (at the End prompt). "Fully drawn" is the last change before the screen stayed still for 300 ms. A 32-bit exe runs here under qemu-user emulation (the kernel refuses
32-bit code), which inflates its processor time and drawing time well beyond what Windows shows.
EOF
