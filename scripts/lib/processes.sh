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
# When that limit runs out, in whole seconds since 1970: set with the limit (limited, the pytest fixtures), or
# for a command run by hand from now on. A wait for something that always comes takes what is left of it
# (limit_left), not a fixed share of the whole: a slow, loaded machine uses up the first part of a limit.
QUORBIT_DEADLINE=${QUORBIT_DEADLINE:-$((EPOCHSECONDS + QUORBIT_LIMIT))}
export QUORBIT_LIMIT QUORBIT_DEADLINE

# limit_share FRACTION: that share of QUORBIT_LIMIT in whole seconds, at least 1 (FRACTION: 1/4, 3/5, 1).
limit_share() {
    local numerator=${1%/*} denominator=1 seconds
    [[ $1 == */* ]] && denominator=${1#*/}
    seconds=$((QUORBIT_LIMIT * numerator / denominator))
    printf '%s\n' $((seconds > 0 ? seconds : 1))
}

# limit_left [FRACTION]: that share (default all) of the seconds left until QUORBIT_DEADLINE, at least 1.
limit_left() {
    local fraction=${1:-1} numerator denominator=1 left
    numerator=${fraction%/*}
    [[ $fraction == */* ]] && denominator=${fraction#*/}
    left=$(((QUORBIT_DEADLINE - EPOCHSECONDS) * numerator / denominator))
    printf '%s\n' $((left > 0 ? left : 1))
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

# limited [--quiet] [--hang SECONDS] SECONDS WHAT COMMAND...: runs COMMAND (a program, or a function of the
# caller's) with a word of its own added to the run's tag, and SECONDS as its QUORBIT_LIMIT (the limits inside
# it are shares of its own, or of what is left of it), and waits for it at most SECONDS. Its status is
# COMMAND's; when the limit comes first, COMMAND and everything it started are ended (end_tagged, with grace_of
# SECONDS), a line says which limit ended WHAT and what was still running, and the status is 124. Standard
# input is the caller's, as for any command. limited_tag is left set to the call's tag, for a trap of the
# caller's.
#   --quiet: COMMAND's output (and input) kept apart from the caller's, unless the call fails: then what it
#            printed follows the line that says so, so that a log names the cause as well as the step.
#   --hang:  a call none of whose processes has used the processor, started or ended for SECONDS is a hang, not
#            slow progress, and is ended then (status 124, said so): a limit meant for a slow machine need not
#            be sat out by a start that stalled for good.
limited_tag=''
limited() {
    local quiet='' hang='' seconds what pid output='' status outcome
    while :; do
        case ${1:-} in
        --quiet) quiet=1; shift ;;
        --hang) hang=$2; shift 2 ;;
        *) break ;;
        esac
    done
    seconds=$1 what=$2
    shift 2
    limited_tag=limit-$BASHPID-$RANDOM$RANDOM
    if [ -n "$quiet" ]; then
        output=$(mktemp) || return 1
    fi
    (
        export QUORBIT_RUN_TAG="${QUORBIT_RUN_TAG:-} $limited_tag" QUORBIT_LIMIT=$seconds \
            QUORBIT_DEADLINE=$((EPOCHSECONDS + seconds))
        [ -z "$output" ] || exec </dev/null >"$output" 2>&1
        if declare -F "$1" >/dev/null; then "$@"; else exec "$@"; fi
    ) <&0 &
    pid=$!
    if [ -n "$hang" ]; then
        outcome=$(processes_py watch --hang "$hang" --limit "$seconds" --pid "$pid" "$limited_tag")
    elif wait_until "$seconds" processes_ended "$pid"; then
        outcome=ended
    else
        outcome=limit
    fi
    if [ "$outcome" = ended ]; then
        wait "$pid"
        status=$?
        if [ "$status" != 0 ] && [ -n "$output" ]; then
            say "$what failed (status $status); what it printed:"
            quoted_output "$output"
        fi
    else
        if [ "$outcome" = hang ]; then
            say "limit: $what made no progress for $hang s (none of its processes used the processor, started or" \
                "ended): a hang, not a slow machine; ending what it still runs:"
        else
            say "limit: $what ran into its limit of $seconds s (of QUORBIT_LIMIT $QUORBIT_LIMIT s); ending what it still runs:"
        fi
        end_tagged --grace "$(grace_of "$seconds")" "$limited_tag"
        wait "$pid" 2>/dev/null
        if [ -n "$output" ]; then
            say "what $what had printed:"
            quoted_output "$output"
        fi
        status=124
    fi
    [ -z "$output" ] || rm -f "$output"
    return "$status"
}

# quoted_output FILE: the end of what a command printed, indented, on standard error (a log's lines).
quoted_output() {
    if [ -s "$1" ]; then
        tail -n 30 "$1" | tr -d '\r' | sed 's/^/    /' >&2
    else
        printf '    (nothing)\n' >&2
    fi
}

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

# --- What a test costs in processor time ------------------------------------------------------------------
#
# QUORBIT_PROFILE=1 (scripts/test.sh passes it on): each test runs in a processor-accounting group of its own
# (a cgroup: v1's cpuacct or v2's cpu.stat), which every process it starts stays in, daemons and Wine's servers
# included, and its log ends with what all of them used. A prefix's server is charged to the fixture that started
# it. Where no such group can be made (no cgroup file system, or a read-only one), nothing is said.

# cpu_account_start NAME: this shell, and all it starts from now on, in a group of their own, which cpu_group names
# (empty when none could be made).
cpu_group=''
cpu_account_start() {
    local base group
    cpu_group=''
    for base in /sys/fs/cgroup/cpuacct /sys/fs/cgroup; do
        if [ -f "$base/cpuacct.usage" ] || [ -f "$base/cgroup.controllers" ]; then
            group=$base/quorbit/$1-$BASHPID
            if mkdir -p "$group" 2>/dev/null && printf '%s\n' "$BASHPID" >"$group/cgroup.procs" 2>/dev/null; then
                cpu_group=$group
                return 0
            fi
            rmdir "$group" 2>/dev/null
        fi
    done
    return 1
}

# cpu_account_seconds GROUP: the processor-seconds that the group's processes have used, to a tenth.
cpu_account_seconds() {
    if [ -f "$1/cpuacct.usage" ]; then
        awk '{ printf "%.1f\n", $1 / 1e9 }' "$1/cpuacct.usage"
    else
        awk '$1 == "usage_usec" { printf "%.1f\n", $2 / 1e6 }' "$1/cpu.stat"
    fi
}

# cpu_account_end GROUP: this shell leaves the group, which goes once its last process has (a daemon of the test's,
# such as a server, keeps it until it ends; the next run's clean-up of old groups removes it then).
cpu_account_end() {
    printf '%s\n' "$BASHPID" >"${1%/quorbit/*}/cgroup.procs" 2>/dev/null
    rmdir "$1" 2>/dev/null
    local old
    for old in "${1%/*}"/*/; do
        [ -d "$old" ] && rmdir "$old" 2>/dev/null
    done
    return 0
}
