#!/bin/bash
# What the help costs while it waits at a More prompt in a real Wine console window: processor time
# of the waiting Quorbit.exe, and the delay from a key to the next screen being drawn.
# Usage: bench/help_wait.sh [EXE ...]   (default: the windows-i686 product and the windows-x86_64 copy)
#   WAIT_SECONDS (default 10): how long the idle processor time is measured
#   ROUNDS (default 10): key presses timed, each way (Page Down at the first page's More prompt,
#   Up at the End prompt)
#   POLL_MS (default 1): how often the screen is read while a key is timed
# A benchmark, not a test: it prints figures and checks nothing against a goal. The builds and the
# prefix copy are made here; the measuring is tests/e2e/bench_help_wait.py, run through pytest so that
# it drives the window with the console test's driver and fixtures.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/setup.sh"

set -e
need_build_tools
need_wine
need_packages xvfb xdotool x11-utils imagemagick python3-pytest python3-pytest-timeout "${process_packages[@]}"
run_start bench
run_prefix 64 >/dev/null
x86_64=$(build_preset windows-x86_64)
i686=$(build_preset windows-i686)
if [ $# -eq 0 ]; then
    set -- "$i686/Quorbit.exe" "$x86_64/Quorbit.exe"
fi
set +e

work=$(mktemp -d)
trap 'rm -rf "${work:?}"; run_stop' EXIT
trap 'exit 1' TERM INT
# A run's folder as the fixtures read it (tests/conftest.py): the builds under bin/, by their presets.
mkdir -p "$work/bin"
ln -s "$i686" "$work/bin/windows-i686"
ln -s "$x86_64" "$work/bin/windows-x86_64"
exes=()
for exe in "$@"; do
    exes+=("$(realpath "$exe")")
done

(IFS=:; export HELP_WAIT_EXES="${exes[*]}"
    cd "$root" && /usr/bin/python3 -m pytest -c pytest.ini --rootdir="$root" -q -s -p no:junitxml \
        tests/e2e/bench_help_wait.py --run="$work" --prefixes="$QUORBIT_RUN_PREFIXES")
status=$?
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
exit "$status"
