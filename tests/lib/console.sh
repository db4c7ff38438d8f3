# A real Wine console window on a private X server, driven by keys and read back through console_dump.exe:
# what the console test (tests/e2e/run_console.sh), quorbit_check.exe's driver and the help benchmark share.
# Sourced, not run, after scripts/setup.sh. One file per job, in console/:
#   display.sh   the X server, and pictures of the console window
#   sessions.sh  Wine sessions: the prefix's keeper, a desktop and console window per session, a second try
#                when Wine loses its X11 driver
#   requests.sh  talking to console_dump.exe in the console: keys, dumps, waiting for a screen
#   dumps.sh     reading a dump
#   cleanup.sh   ending all of it
# A run: cs_init WORK PREFIX DUMP_EXE; cs_start_display; cs_start_keeper; then per console window
# cs_open_session BATCH; cs_dump / cs_wait_screen / cs_key; and cs_cleanup from the caller's EXIT trap.
# BATCH starts "console_dump.exe --serve ipc" beside the program it runs.
# Every wait is a share of the limit of what runs (QUORBIT_LIMIT: the test's, or the benchmark's); a
# bounded wait that runs out returns 1 and says what it waited for.

cs_say() { printf '[console] %s\n' "$*" >&2; }

# WORK: an empty folder that becomes the console's working folder; PREFIX: a 64-bit Wine prefix;
# DUMP_EXE: console_dump.exe (the x86_64 build runs without emulation, so polling stays cheap), left
# out by a caller that reads its consoles itself (tests/e2e/run_windows_check.sh).
cs_init() {
    CS_WORK=$1
    CS_PREFIX=$2
    [ -z "${3:-}" ] || cp "$3" "$CS_WORK/console_dump.exe" || return 1
    mkdir -p "$CS_WORK/ipc"
    # Every process that this shell starts from here on carries this word of the run's tag, Wine's and
    # the X server's included: cs_cleanup ends exactly those (scripts/lib/processes.py).
    CS_TAG=quorbit-console-$$-$RANDOM
    export QUORBIT_RUN_TAG="${QUORBIT_RUN_TAG:-} $CS_TAG"
    CS_XVFB_PID='' CS_SESSION_PID='' CS_SESSION_TAG='' CS_WINDOW='' CS_DISPLAY='' CS_SESSIONS=0
    # What Wine prints in each session goes to CS_LOGS/NAME.log (NAME: the batch's), kept with the
    # test run's logs, or else in WORK. Light channels only: the desktop's own, with times and thread
    # ids; +console and +x11drv write megabytes while console_dump polls, and change the timing.
    # QUORBIT_CONSOLE_WINEDEBUG replaces these channels, for a hunt that needs more.
    CS_LOGS=${QUORBIT_TEST_LOGS:-$CS_WORK}/console-sessions
    mkdir -p "$CS_LOGS" || return 1
    CS_WINEDEBUG=${QUORBIT_CONSOLE_WINEDEBUG:-fixme-all,+timestamp,+pid,+explorer}
    # The 64-bit loader runs explorer, wineconsole and cmd natively; the plain "wine" would pick
    # the 32-bit ones, which run under qemu here and are much slower.
    CS_WINE=$(wine_loader 64) || return 1
}

# shellcheck source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/console/display.sh"
source "$(dirname "${BASH_SOURCE[0]}")/console/sessions.sh"
source "$(dirname "${BASH_SOURCE[0]}")/console/requests.sh"
source "$(dirname "${BASH_SOURCE[0]}")/console/dumps.sh"
source "$(dirname "${BASH_SOURCE[0]}")/console/cleanup.sh"
