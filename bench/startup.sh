#!/bin/bash
# Start-up benchmark under Wine: Quorbit.exe against a do-nothing exe and against the batch-file built-ins.
# Usage: bench/startup.sh [RUNS]   (RUNS timed runs per command after 3 warm-up runs; default 30)
# Prints a Markdown table of medians; hyperfine's raw figures stay in build/bench/startup.json.
set -euo pipefail
source "$(dirname "$0")/../scripts/setup.sh"
runs=${1:-30}

need_build_tools
need_wine
need_packages hyperfine time python3
run_start bench
prefix=$(run_prefix 64)
i686=$(build_preset windows-i686)
x86_64=$(build_preset windows-x86_64)

out=$QUORBIT_ROOT/build/bench
work=$(mktemp -d)
mkdir -p "$out" "$work/x64"
cp "$i686/Quorbit.exe" "$i686/tests/wine_tools/return_zero.exe" "$work/"
cp "$x86_64/Quorbit.exe" "$x86_64/tests/wine_tools/return_zero.exe" "$work/x64/"
cd "$work"
export WINEPREFIX=$prefix

# Each exe through the Wine loader of its own bitness (wine_loader says why).
wine32=$(wine_loader 32)
wine64=$(wine_loader 64)

finish() {
    stop_prefix_keeper
    rm -rf "${work:?}"
    run_stop
}
trap finish EXIT
# One Wine process of ours for the whole run keeps the prefix's wineserver and services up, so that
# no timed run pays for starting them.
mkdir "$work/keeper"
start_prefix_keeper 64 "$prefix" "$work/keeper"

env_key='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
if_defined="if defined ProgramFiles(x86) (exit 0) else (exit 1)"
# name | bitness | expected status | expected output | command (quoted for both bash and hyperfine)
commands=(
    "return_zero.exe (floor)|32|0||$wine32 return_zero.exe"
    "Quorbit.exe|32|0||$wine32 Quorbit.exe"
    "cmd /c if defined ProgramFiles(x86) ...|32|0||$wine32 'C:\\windows\\syswow64\\cmd.exe' /c '$if_defined'"
    "reg query ... /v PROCESSOR_ARCHITECTURE|32|0|AMD64|$wine32 'C:\\windows\\syswow64\\reg.exe' query '$env_key' /v PROCESSOR_ARCHITECTURE"
    "wmic os get osarchitecture|32|0|64-bit|$wine32 'C:\\windows\\syswow64\\wbem\\wmic.exe' os get osarchitecture"
    "return_zero.exe (floor)|64|0||$wine64 x64/return_zero.exe"
    "Quorbit.exe (64-bit test copy; answers 32)|64|1||$wine64 x64/Quorbit.exe"
    "cmd /c if defined ProgramFiles(x86) ...|64|0||$wine64 'C:\\windows\\system32\\cmd.exe' /c '$if_defined'"
    "reg query ... /v PROCESSOR_ARCHITECTURE|64|0|AMD64|$wine64 'C:\\windows\\system32\\reg.exe' query '$env_key' /v PROCESSOR_ARCHITECTURE"
    "wmic os get osarchitecture|64|0|64-bit|$wine64 'C:\\windows\\system32\\wbem\\wmic.exe' os get osarchitecture"
)

# Only commands that give the right answer here are timed.
say "checking each command once"
timed=()
for entry in "${commands[@]}"; do
    IFS='|' read -r name bits want_status want_output command <<<"$entry"
    set +e
    output=$(eval "$command" </dev/null 2>/dev/null | tr -d '\0\r')
    status=$?
    set -e
    if [ "$status" = "$want_status" ] && { [ -z "$want_output" ] || grep -q -- "$want_output" <<<"$output"; }; then
        timed+=("$entry")
    else
        say "left out: $name ($bits-bit): status $status, output $(printf '%q' "$output")"
    fi
done

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
say "timing ${#timed[@]} commands, $runs runs each (load average before: $load_before)"
arguments=()
for entry in "${timed[@]}"; do
    IFS='|' read -r name bits _ _ command <<<"$entry"
    arguments+=(--command-name "$bits|$name" "$command")
done
# -i: the 64-bit test copy answers 32 with status 1 by design; every answer was checked above.
hyperfine -N -i --warmup 3 --runs "$runs" --style basic --export-json "$out/startup.json" "${arguments[@]}" >&2

# Peak memory: maximum resident set of the Linux process that hosts the Windows one (Wine, and for
# 32-bit programs qemu, included), the median of five runs.
peak() {  # loader, exe
    local i
    for i in 1 2 3 4 5; do
        { /usr/bin/time -f %M "$1" "$2" </dev/null 2>&1 >/dev/null || true; } | tail -n 1
    done | sort -n | sed -n 3p
}
memory="$(peak "$wine32" return_zero.exe) $(peak "$wine32" Quorbit.exe) $(peak "$wine64" x64/return_zero.exe) $(peak "$wine64" x64/Quorbit.exe)"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$out/startup.json" "$runs" "$load_before" "$load_after" "$(stat -c %s Quorbit.exe)" \
    "$(stat -c %s return_zero.exe)" $memory "$(wine --version)" "$(nproc)" \
    "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)" <<'EOF'
import json, sys
(path, runs, load_before, load_after, size, floor_size, mem_floor32, mem_quorbit32, mem_floor64, mem_quorbit64,
 wine, cores, cpu) = sys.argv[1:]
results = json.load(open(path))["results"]
rows = []
for result in results:
    bits, name = result["command"].split("|", 1)
    rows.append((bits, name, result["median"], result["min"], result["mean"], result["stddev"]))
reference = {row[0]: row[2] for row in rows if row[1].startswith("Quorbit.exe")}
floor = {row[0]: row[2] for row in rows if row[1].startswith("return_zero")}
print("| Command | Bits | Median | Min | Mean ± σ | Median / Quorbit.exe's of the same bits |")
print("|---|---|---:|---:|---:|---:|")
for bits, name, median, least, mean, stddev in rows:
    ratio = median / reference[bits] if bits in reference else float("nan")
    print("| `%s` | %s | %.0f ms | %.0f ms | %.0f ± %.0f ms | %.2f× |"
          % (name, bits, median * 1000, least * 1000, mean * 1000, stddev * 1000, ratio))
print()
for bits in sorted(reference):
    if bits in floor:
        print("- %s-bit: Quorbit.exe's median is %+.1f%% from the do-nothing exe's (goal: within 5%%)."
              % (bits, (reference[bits] / floor[bits] - 1) * 100))
print("- Size: Quorbit.exe %s bytes (%.1f KiB; goal: at most 48 KiB); the do-nothing exe %s bytes."
      % (size, int(size) / 1024, floor_size))
print("- Peak memory (maximum resident set of the Linux process hosting it, Wine and qemu included): "
      "Quorbit.exe %s KiB against %s KiB for the do-nothing exe; 64-bit copies %s KiB against %s KiB."
      % (mem_quorbit32, mem_floor32, mem_quorbit64, mem_floor64))
print("- %s runs per command after 3 warm-up runs, hyperfine; %s, Wine's 64-bit prefix; %s cores (%s); "
      "load average %s before, %s after." % (runs, wine, cores, cpu, load_before, load_after))
EOF
