# Counting the cases of a bash test (the console window, the side-by-side check): a line per case and the
# counts at the end. Sourced, not run; it brings the shared set-up with it (scripts/setup.sh).
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/setup.sh"

passed=0 failed=0 not_judged=0

# pass NAME / fail NAME / not_judged NAME: one case's result, one line each. A case is not judged when what it
# needed did not happen for a reason outside the program under test, which the line names; the run's summary
# repeats such lines (scripts/test_summary.py).
pass() {
    passed=$((passed + 1))
    printf 'ok    %s\n' "$*"
}
fail() {
    failed=$((failed + 1))
    printf 'FAIL  %s\n' "$*"
}
not_judged() {
    not_judged=$((not_judged + 1))
    printf 'not judged: %s\n' "$*"
}

# summary LABEL: the counts, and the script's status: a script in which no case ran has failed.
summary() {
    printf '%s: %d passed, %d failed' "$1" "$passed" "$failed"
    [ "$not_judged" = 0 ] && printf '\n' || printf ', %d not judged\n' "$not_judged"
    if [ $((passed + failed)) = 0 ]; then
        printf 'FAIL  %s: no case ran\n' "$1"
        return 1
    fi
    [ "$failed" = 0 ]
}
