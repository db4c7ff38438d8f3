# An X server of its own for Wine's console windows, a keeper of the prefix's default desktop, and the clean-up of
# both: what quorbit_check.exe's driver (tests/e2e/run_windows_check.sh) needs so that the help's console of its
# own gets a window. Sourced, not run, after scripts/setup.sh. One file per job, in console/:
#   display.sh   the X server
#   sessions.sh  the prefix's keeper, and whether the driver's Wine session is over
#   cleanup.sh   ending all of it
# A run: cs_init WORK PREFIX; cs_start_display; cs_start_keeper; the caller's session on CS_DISPLAY (its process id
# in CS_SESSION_PID), and cs_cleanup from the caller's EXIT trap. The console test drives its windows from Python
# (tests/e2e/console_window.py).
# Every wait is a share of the limit of what runs (QUORBIT_LIMIT); a bounded wait that runs out returns 1 and says
# what it waited for.

cs_say() { printf '[console] %s\n' "$*" >&2; }

# WORK: an empty folder for the X server's files and the keeper; PREFIX: a 64-bit Wine prefix.
cs_init() {
    CS_WORK=$1
    CS_PREFIX=$2
    # Every process that this shell starts from here on carries this word of the run's tag, Wine's and
    # the X server's included: cs_cleanup ends exactly those (scripts/lib/processes.py).
    CS_TAG=quorbit-console-$$-$RANDOM
    export QUORBIT_RUN_TAG="${QUORBIT_RUN_TAG:-} $CS_TAG"
    CS_XVFB_PID='' CS_SESSION_PID='' CS_DISPLAY=''
    # The 64-bit loader runs explorer, wineconsole and cmd natively; the plain "wine" would pick
    # the 32-bit ones, which run under qemu here and are much slower.
    CS_WINE=$(wine_loader 64) || return 1
}

# shellcheck source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/console/display.sh"
source "$(dirname "${BASH_SOURCE[0]}")/console/sessions.sh"
source "$(dirname "${BASH_SOURCE[0]}")/console/cleanup.sh"
