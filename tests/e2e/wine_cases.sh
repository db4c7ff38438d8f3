# Shared by the Wine tests: counting cases, time limits that fail a case, and the 64-bit and 32-bit
# halves of a test run side by side. Sourced, not run.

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

# bounded SECONDS COMMAND...: the command under a time limit. Its status is 124 when the limit
# ended it (137 when it also had to be killed): a case that sees either has failed, however much
# of the expected output had already come.
bounded() {
    local limit=$1
    shift
    timeout -k 10 "$limit" "$@"
}
timed_out() { [ "$1" = 124 ] || [ "$1" = 137 ]; }

# side_by_side FUNCTION ITEM...: runs "FUNCTION ITEM FOLDER" for every item at once, each with a
# folder of its own, then shows what each printed, in the order of the items, and adds up their counts.
side_by_side() {
    local function=$1 dir i item pids=() p f
    shift
    dir=$(mktemp -d)
    i=0
    for item in "$@"; do
        mkdir -p "$dir/$i"
        (
            passed=0 failed=0
            "$function" "$item" "$dir/$i"
            printf '%s %s\n' "$passed" "$failed" >"$dir/$i.counts"
        ) >"$dir/$i.out" 2>&1 &
        pids+=($!)
        i=$((i + 1))
    done
    wait "${pids[@]}"
    i=0
    for item in "$@"; do
        cat "$dir/$i.out"
        if read -r p f <"$dir/$i.counts"; then
            passed=$((passed + p))
            failed=$((failed + f))
        else
            fail "[$item] ended before counting its cases"
        fi
        i=$((i + 1))
    done
    rm -rf "$dir"
}

# in_halves FUNCTION: the 64-bit and the 32-bit half of a test side by side, each in its own prefix.
in_halves() { side_by_side "$1" 64 32; }

# summary LABEL: the counts, and the script's status.
summary() {
    printf '%s: %d passed, %d failed\n' "$1" "$passed" "$failed"
    [ "$failed" = 0 ]
}
