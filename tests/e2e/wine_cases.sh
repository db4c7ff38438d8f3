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

# counted BASE COMMAND... &: COMMAND in the background with counts of its own, what it prints kept in
# BASE.out and the counts in BASE.counts; add_counts BASE LABEL once it has ended. Only ever in the
# background: it starts the counts of its own shell from 0.
counted() {
    local base=$1
    shift
    passed=0 failed=0
    "$@" >"$base.out" 2>&1
    printf '%s %s\n' "$passed" "$failed" >"$base.counts"
}

# add_counts BASE LABEL: shows what a counted command printed and adds its counts to these.
add_counts() {
    local p f
    cat "$1.out"
    if read -r p f <"$1.counts"; then
        passed=$((passed + p))
        failed=$((failed + f))
    else
        fail "[$2] ended before counting its cases"
    fi
}

# side_by_side FUNCTION ITEM...: runs "FUNCTION ITEM FOLDER" for every item at once, each with a
# folder of its own, then shows what each printed, in the order of the items, and adds up their counts.
side_by_side() {
    local function=$1 dir i item pids=()
    shift
    dir=$(mktemp -d)
    i=0
    for item in "$@"; do
        mkdir -p "$dir/$i"
        counted "$dir/$i" "$function" "$item" "$dir/$i" &
        pids+=($!)
        i=$((i + 1))
    done
    wait "${pids[@]}"
    i=0
    for item in "$@"; do
        add_counts "$dir/$i" "$item"
        i=$((i + 1))
    done
    rm -rf "${dir:?}"
}

# in_halves FUNCTION: the 64-bit and the 32-bit half of a test side by side, each in its own prefix.
in_halves() { side_by_side "$1" 64 32; }

# summary LABEL: the counts, and the script's status: a script in which no case ran has failed.
summary() {
    printf '%s: %d passed, %d failed\n' "$1" "$passed" "$failed"
    if [ $((passed + failed)) = 0 ]; then
        printf 'FAIL  %s: no case ran\n' "$1"
        return 1
    fi
    [ "$failed" = 0 ]
}
