# Processes: the bounded wait, the share of a limit, and the one way to run a command under a limit and
# end it with all it started. Sourced by scripts/setup.sh. Nothing that polls here starts a process.
#
# Which processes belong to what is decided by their tag alone (QUORBIT_RUN_TAG; processes.py says how),
# through psutil: `end_tagged` and `tagged` are the only ways to name them.

# process_alive PID: a child of this shell is still running (bash reaps its own children, so one that
# has ended is gone at once). processes_ended PID...: none of them is.
process_alive() { kill -0 "$1" 2>/dev/null; }
processes_ended() {
    local pid
    for pid in "$@"; do
        ! process_alive "$pid" || return 1
    done
}

# A pause that starts no process: a read, with a time limit, from a pipe that this shell holds both
# ends of, so that nothing ever arrives.
nap() {
    if [ -z "${nap_fd:-}" ] || [ ! -e "/proc/$BASHPID/fd/$nap_fd" ]; then
        exec {nap_fd}<> <(:)
    fi
    read -r -t "$1" -u "$nap_fd" _ || :
}

# wait_until [--every SECONDS] SECONDS COMMAND...: runs COMMAND until it succeeds, at most SECONDS
# (whole seconds), pausing 0.05 s or --every's SECONDS between tries. Status 0 when it succeeded in time.
wait_until() {
    local every=0.05 limit end now
    if [ "${1:-}" = --every ]; then
        every=$2
        shift 2
    fi
    limit=$1
    shift
    now=${EPOCHREALTIME/[.,]/}
    end=$((now + limit * 1000000))
    until "$@"; do
        now=${EPOCHREALTIME/[.,]/}
        [ "$now" -lt "$end" ] || return 1
        nap "$every"
    done
}

# --- Limits ----------------------------------------------------------------------------------------
#
# QUORBIT_LIMIT is the limit, in seconds, of whatever runs now: a test's, as tests/CMakeLists.txt
# registers it (tests/in_run.sh sets it), a call's under limited or the pytest fixtures (its share of
# the test's), or, for a command run by hand (scripts/run.sh, the benchmarks, a Wine script started
# alone), the default below. Every limit inside is a share of it, so that changing the one number
# changes them all; a threshold that measures time on purpose is a named constant instead.
QUORBIT_LIMIT=${QUORBIT_LIMIT:-1800}
export QUORBIT_LIMIT

# limit_share FRACTION: that share of QUORBIT_LIMIT in whole seconds, at least 1 (FRACTION: 1/4, 3/5, 1).
limit_share() {
    local numerator=${1%/*} denominator=1 seconds
    [[ $1 == */* ]] && denominator=${1#*/}
    seconds=$((QUORBIT_LIMIT * numerator / denominator))
    printf '%s\n' $((seconds > 0 ? seconds : 1))
}

# grace_of SECONDS: how long what a limit ends gets between SIGTERM and SIGKILL: a tenth of that limit.
grace_of() { printf '%s\n' $(($1 / 10 > 0 ? $1 / 10 : 1)); }

# --- Ending what a run or a call started -------------------------------------------------------------

processes_py() { /usr/bin/python3 "$QUORBIT_ROOT/scripts/lib/processes.py" "$@"; }

# tagged TAG: each process that carries TAG, one a line: its pid and command line. Take the lines
# whole ($(tagged TAG)): a command that they were piped into would carry the tag too, and be named.
tagged() { processes_py list "$1"; }

# end_tagged [--grace SECONDS] [--log FILE] TAG: ends every process that carries TAG (SIGTERM, then
# SIGKILL after SECONDS, default 2), saying which on standard error; status 1 when one outlived SIGKILL.
# With --log, all of them are named in FILE, and standard error names only those that are not Wine's
# own (its server and the programs it starts by itself in a prefix; processes.py says which).
end_tagged() {
    local options=()
    while [ "${1:-}" = --grace ] || [ "${1:-}" = --log ]; do
        options+=("$1" "$2")
        shift 2
    done
    processes_py end "${options[@]}" "$1" >&2
}

# limited SECONDS WHAT COMMAND...: runs COMMAND (a program, or a function of the caller's) with a word of
# its own added to the run's tag, and SECONDS as its QUORBIT_LIMIT (the limits inside it are shares of its
# own), and waits for it at most SECONDS. Its status is COMMAND's; when the limit
# comes first, COMMAND and everything it started are ended (end_tagged, with grace_of SECONDS), a line says
# which limit ended WHAT and what was still running, and the status is 124. Standard input is the
# caller's, as for any command. limited_tag is left set to the call's tag, for a trap of the caller's.
limited_tag=''
limited() {
    local seconds=$1 what=$2 pid
    shift 2
    limited_tag=limit-$BASHPID-$RANDOM$RANDOM
    (
        export QUORBIT_RUN_TAG="${QUORBIT_RUN_TAG:-} $limited_tag" QUORBIT_LIMIT=$seconds
        if declare -F "$1" >/dev/null; then "$@"; else exec "$@"; fi
    ) <&0 &
    pid=$!
    if wait_until "$seconds" processes_ended "$pid"; then
        wait "$pid"
        return
    fi
    say "limit: $what ran into its limit of $seconds s (of QUORBIT_LIMIT $QUORBIT_LIMIT s); ending what it still runs:"
    end_tagged --grace "$(grace_of "$seconds")" "$limited_tag"
    wait "$pid" 2>/dev/null
    return 124
}

# quietly COMMAND...: COMMAND with its output thrown away; `limited N WHAT quietly COMMAND...` keeps the
# line that says which limit ended it, which a redirection of the whole call would throw away too.
quietly() { "$@" </dev/null >/dev/null 2>&1; }

# with_cpu_share NICE COMMAND...: runs COMMAND in place of this shell in a scheduling group of its own
# with that nice (-20 to 19). With the kernel's autogroup scheduling, nice counts only among the
# processes of one session, and each Wine program that is given a console of its own, or none, starts a
# session, which then weighs as much as the whole rest of the run: so COMMAND gets a session of its own
# and that session's nice (/proc/self/autogroup), and with nice 0 it still stops competing with what
# shares its parent's session; without autogroup its own nice does the same. A session of its own
# leaves the process group of tests/in_run.sh: the test's tag still names all it starts.
with_cpu_share() {
    local nice=${1:-}
    if ! [[ $nice =~ ^-?[0-9]+$ ]] || [ "$nice" -lt -20 ] || [ "$nice" -gt 19 ]; then
        say "with_cpu_share: a nice from -20 to 19, not '$nice'"
        return 2
    fi
    shift
    # setsid forks only when this is a process group leader; -w then passes the status on.
    exec setsid -w bash -c 'nice=$1; shift; echo "$nice" >/proc/self/autogroup 2>/dev/null; exec nice -n "$nice" "$@"' \
        with_cpu_share "$nice" "$@"
}
