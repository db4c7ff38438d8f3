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

# in_halves FUNCTION: runs "FUNCTION 64" and "FUNCTION 32" side by side, each in a folder of its own
# (passed as its second argument; the prefixes are separate already), then shows what each printed,
# 64 first, and adds up their counts.
in_halves() {
    local function=$1 bits dir pids=() p f
    dir=$(mktemp -d)
    for bits in 64 32; do
        mkdir -p "$dir/$bits"
        (
            passed=0 failed=0
            "$function" "$bits" "$dir/$bits"
            printf '%s %s\n' "$passed" "$failed" >"$dir/$bits.counts"
        ) >"$dir/$bits.out" 2>&1 &
        pids+=($!)
    done
    wait "${pids[@]}"
    for bits in 64 32; do
        cat "$dir/$bits.out"
        if read -r p f <"$dir/$bits.counts"; then
            passed=$((passed + p))
            failed=$((failed + f))
        else
            fail "[$bits-bit] the half ended before counting its cases"
        fi
    done
    rm -rf "$dir"
}

# summary LABEL: the counts, and the script's status.
summary() {
    printf '%s: %d passed, %d failed\n' "$1" "$passed" "$failed"
    [ "$failed" = 0 ]
}
