# Shared by the Wine tests: counting cases and time limits that fail a case. Sourced, not run; it brings
# the shared set-up with it (wine_loader, say).
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/setup.sh"

passed=0 failed=0

# pass NAME / fail NAME: one case's result, one line each.
pass() {
    passed=$((passed + 1))
    printf 'ok    %s\n' "$*"
}
fail() {
    failed=$((failed + 1))
    printf 'FAIL  %s\n' "$*"
}

# expect NAME DETAILS COMMAND...: the case passes when COMMAND succeeds (a function of the script's
# that holds the case's conditions, say); the verdict is taken in the same call, so nothing written
# between a condition and its result can change it.
expect() {
    local name=$1 details=$2
    shift 2
    if "$@"; then
        pass "$name ($details)"
    else
        fail "$name ($details)"
    fi
}

# bounded SECONDS COMMAND...: the command under a time limit. Its status is 124 when the limit
# ended it (137 when it also had to be killed): a case that sees either has failed, however much
# of the expected output had already come.
bounded() {
    local limit=$1
    shift
    timeout -k 10 "$limit" "$@"
}
timed_out() { [ "$1" = 124 ] || [ "$1" = 137 ]; }

# one_prefix BITS PREFIX: a test's one prefix, or its end with a message: BITS is 64 or 32, the Windows
# that PREFIX is.
one_prefix() {
    case ${1:-} in
    64 | 32) ;;
    *)
        fail "the prefix's bits are '${1:-}', want 64 or 32"
        exit 2
        ;;
    esac
    if [ ! -f "${2:-}/system.reg" ]; then
        fail "'${2:-}' is no Wine prefix"
        exit 1
    fi
}

# summary LABEL: the counts, and the script's status: a script in which no case ran has failed.
summary() {
    printf '%s: %d passed, %d failed\n' "$1" "$passed" "$failed"
    if [ $((passed + failed)) = 0 ]; then
        printf 'FAIL  %s: no case ran\n' "$1"
        return 1
    fi
    [ "$failed" = 0 ]
}
