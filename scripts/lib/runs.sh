# A run's own processes and prefix copies: its tag, its folder, the lock that says it is alive, and the
# clean-up that ends what it started. Sourced by scripts/setup.sh.
#
# run_start gives the run a tag that every process it starts inherits (Wine passes it on to the
# Windows programs and servers it starts), a private folder in the cache for its prefix copies, and
# a clean-up that ends exactly what carries the tag, on exit and on Ctrl+C or SIGTERM. The clean-up
# names every process it ends in the run's log, QUORBIT_RUN_LOG (build/NAME.log, which the next run
# of that name writes afresh; scripts/test.sh keeps it in the run's folder), and on standard error
# only what the run left running of its own: the server and services that Wine starts in each of the
# run's prefix copies are stopped at every run's end, and are no news.
#
# A run is alive while the lock of RUNS/NAME.lock is held (flock): by hold_run's process, which holds it
# for as long as the run's owner lives (the shell of scripts/test.sh or scripts/run.sh, or, when ctest is
# run by hand, that ctest) and is gone within a fraction of a second after it. The folder RUNS/NAME is
# made only once the lock is held, so a folder whose lock nobody holds was left by a run that is gone.

run_lock() { printf '%s.lock\n' "$1"; }  # the lock of a run's folder

# hold_run FOLDER OWNER_PID: holds FOLDER's lock for as long as OWNER_PID lives, unless some process
# already does, and makes FOLDER; false when it can do neither. The holder is flock(1) keeping the lock
# while `tail --pid` watches the owner; it carries no run tag, so that the run's own clean-up, which
# ends what carries it, runs under the lock to its end.
hold_run() {
    local folder=$1 owner=$2 lock
    lock=$(run_lock "$1")
    mkdir -p "$(dirname "$folder")" || return 1
    if run_alive "$folder"; then
        mkdir -p "$folder"
        return
    fi
    # It waits for the lock a little, as run_alive's own test takes it for a moment; a holder that came
    # first keeps it, and this one then ends unused.
    env -u QUORBIT_RUN_TAG flock --wait "$(limit_share 1/4)" --close "$lock" tail --pid="$owner" -s 0.2 -f /dev/null \
        </dev/null >/dev/null 2>&1 &
    # Held once flock has it (or another holder that came first); the folder only then.
    wait_until "$(limit_share 1/4)" run_alive "$folder" && mkdir -p "$folder"
}

# run_alive FOLDER: some process holds FOLDER's lock.
run_alive() { ! flock --nonblock --shared "$(run_lock "$1")" true 2>/dev/null; }

run_start() {  # name of the run, for its folder
    QUORBIT_RUN_ID=$1-$(date +%Y%m%d-%H%M%S)-$$
    # The tag is a list of words (scripts/lib/processes.py): a run started by another run's process
    # (tests/run_side_by_side.sh) belongs to both.
    export QUORBIT_RUN_TAG="${QUORBIT_RUN_TAG:+$QUORBIT_RUN_TAG }quorbit-run-$QUORBIT_RUN_ID"
    QUORBIT_RUN_OWN_TAG=quorbit-run-$QUORBIT_RUN_ID
    QUORBIT_RUN_LOG=$QUORBIT_ROOT/build/$1.log
    export QUORBIT_RUN_PREFIXES=$QUORBIT_CACHE/runs/$QUORBIT_RUN_ID
    trap 'run_stop' EXIT
    trap 'say "interrupted: stopping this run"; exit 130' INT
    trap 'say "terminated: stopping this run"; exit 143' TERM
    # Ending what the run started needs psutil.
    need_packages "${process_packages[@]}" || return 1
    # Without the folder the Wine steps fail, and say so; everything else still runs.
    hold_run "$QUORBIT_RUN_PREFIXES" $$ || return 0
    say "run $QUORBIT_RUN_ID: its Wine prefix copies in $QUORBIT_RUN_PREFIXES"
    reap_dead_runs
}

run_stop() {
    # The run is ending: nothing here that fails may cut the clean-up short (callers with set -e).
    set +e
    trap - INT TERM
    [ -n "${QUORBIT_RUN_OWN_TAG:-}" ] || return 0
    mkdir -p "$(dirname "$QUORBIT_RUN_LOG")"
    printf 'run %s: what its end stopped\n' "$QUORBIT_RUN_ID" >"$QUORBIT_RUN_LOG"
    end_tagged --log "$QUORBIT_RUN_LOG" "$QUORBIT_RUN_OWN_TAG"
    stop_prefixes "$QUORBIT_RUN_PREFIXES"
    # What began while those ended (a script starting its next command before its signal came).
    end_tagged --log "$QUORBIT_RUN_LOG" "$QUORBIT_RUN_OWN_TAG"
    remove_tree "$QUORBIT_RUN_PREFIXES"
    rm -f "$(run_lock "$QUORBIT_RUN_PREFIXES")"
    QUORBIT_RUN_OWN_TAG=''
    return 0
}

# Prefix copies left by runs that are gone: nobody holds their lock. Each is taken under its lock, so
# that two runs never clean up the same folder, and stopped with wineserver -k, prefix by prefix.
reap_dead_runs() {
    local dir
    for dir in "$QUORBIT_CACHE"/runs/*/; do
        dir=${dir%/}
        [ "$dir" = "$QUORBIT_RUN_PREFIXES" ] && continue
        [ -f "$(run_lock "$dir")" ] || continue
        (
            flock --nonblock 9 || exit 0
            say "removing the prefix copies of a run that is gone: $dir"
            stop_prefixes "$dir"
            remove_tree "$dir" && rm -f "$(run_lock "$dir")"
        ) 9<"$(run_lock "$dir")"
    done
}
