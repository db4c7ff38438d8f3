# Shared set-up for the run, test and package commands: packages, 32-bit Wine through qemu, the cached
# Wine prefixes and a test run's private copies of them, and builds. Sourced, not run. Whatever it
# installs or creates, it says so first. Every wait in it is bounded. Each concern has a file of its
# own in scripts/lib/; every script sources this one, which sources them all.

QUORBIT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUORBIT_CACHE=${QUORBIT_CACHE:-/var/cache/quorbit}
export WINEDEBUG=${WINEDEBUG:--all}
# Wine 10 tries its Wayland driver where no X display is set, and Wayland's library then prints "error:
# XDG_RUNTIME_DIR is invalid or not set in the environment." to the program's standard error when that is
# unset (as for root in a container): nothing here uses Wayland, so Wine never loads that driver.
case ${WINEDLLOVERRIDES:-} in
*winewayland.drv=d*) ;;
*) export WINEDLLOVERRIDES="winewayland.drv=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}" ;;
esac

say() { printf '[quorbit] %s\n' "$*" >&2; }

# remove_tree DIR: rm -rf, but only for an absolute path at least two folders deep, so that a path
# made from a variable that is unset or empty ("$X/dist" becoming "/dist") is refused, not removed.
remove_tree() {
    local path=''
    case ${1:-} in /*) path=$(realpath -m -- "$1") ;; esac
    case $path in
    /?*/?*) rm -rf -- "$path" ;;
    *)
        say "refusing to remove '${1:-}': not an absolute path two folders deep"
        return 1
        ;;
    esac
}

# shellcheck source-path=SCRIPTDIR
source "$QUORBIT_ROOT/scripts/lib/packages.sh"
source "$QUORBIT_ROOT/scripts/lib/processes.sh"
source "$QUORBIT_ROOT/scripts/lib/wine.sh"
source "$QUORBIT_ROOT/scripts/lib/runs.sh"
source "$QUORBIT_ROOT/scripts/lib/builds.sh"
source "$QUORBIT_ROOT/scripts/lib/wine10.sh"
# QUORBIT_WINE=10: every Wine program started from here on is Wine 10's, from the Debian 13 root (the test run's
# Wine 10 tests, on a machine whose own Wine is older).
if [ "${QUORBIT_WINE:-}" = 10 ]; then
    use_wine10
fi
