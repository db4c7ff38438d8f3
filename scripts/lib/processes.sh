# Processes: whether one is alive, a bounded wait, ending some, and finding them by command line or
# environment. Sourced by scripts/setup.sh. Nothing that polls here starts a process of its own.

# proc_stat PID: sets proc_state and proc_start from /proc/PID/stat; false when PID is not there.
# The fields are counted from the end of the name, which may hold spaces and parentheses.
proc_stat() {
    local stat fields
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    read -r -a fields <<<"${stat##*) }"
    proc_state=${fields[0]} proc_start=${fields[19]}
}

# process_start PID: when the process started (clock ticks since boot), which tells it from a later
# process given the same pid.
process_start() { proc_stat "$1" && printf '%s\n' "$proc_start"; }

# process_alive PID [START]: PID is running, and, with START (from process_start), is the process
# that started then, not a later one given the same pid. A zombie has ended: only its status is left.
process_alive() {
    local proc_state proc_start
    proc_stat "$1" || return 1
    case $proc_state in Z | X | x) return 1 ;; esac
    [ $# -lt 2 ] || [ "$proc_start" = "$2" ]
}

# processes_ended PID...: none of them is alive.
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

# end_processes [--grace SECONDS] PID...: SIGTERM to each, then SIGKILL to those still running after
# SECONDS (whole seconds; default 2). Status 0 once all have ended; 1 when one outlives SIGKILL by a
# second (stuck in the kernel).
end_processes() {
    local grace=2 pid left=()
    if [ "${1:-}" = --grace ]; then
        grace=$2
        shift 2
    fi
    [ $# -gt 0 ] || return 0
    kill -TERM "$@" 2>/dev/null
    wait_until "$grace" processes_ended "$@" && return 0
    for pid in "$@"; do
        process_alive "$pid" && left+=("$pid")
    done
    [ ${#left[@]} -eq 0 ] && return 0
    kill -KILL "${left[@]}" 2>/dev/null
    wait_until 1 processes_ended "${left[@]}"
}

# command_line PID: a process's command line, or nothing when it has gone meanwhile.
command_line() { tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline"; }

# pids_with NAME=VALUE: the processes whose environment holds that variable, but for this shell.
# One grep over every process's environment; the grep and sed of the search carry the variable
# too, but they are gone once it is done, and only processes still there are named.
pids_with() {
    local pid found
    found=$(grep -lsxzF "$1" /proc/[0-9]*/environ | sed 's|^/proc/||; s|/environ$||')
    for pid in $found; do
        [ "$pid" != $$ ] && [ "$pid" != "$BASHPID" ] && [ -e "/proc/$pid" ] && printf '%s\n' "$pid"
    done
}

# with_cpu_share NICE COMMAND...: runs COMMAND in place of this shell in a scheduling group of its own
# with that nice (-20 to 19). With the kernel's autogroup scheduling, nice counts only among the
# processes of one session, and each Wine program that is given a console of its own, or none, starts a
# session, which then weighs as much as the whole rest of the run: so COMMAND gets a session of its own
# and that session's nice (/proc/self/autogroup), and with nice 0 it still stops competing with what
# shares its parent's session; without autogroup its own nice does the same. A session of its own
# leaves the process group of in_run.sh's timeout: the run's end (run_stop) still finds what it leaves
# by the run's tag.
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
