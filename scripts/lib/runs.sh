# A run's own processes and prefix copies: its tag, its folder and its owner, and the clean-up that
# ends what it started. Sourced by scripts/setup.sh.
#
# run_start gives the run a tag that every process it starts inherits (Wine passes it on to the
# Windows programs and servers it starts), a private folder in the cache for its prefix copies, and
# a clean-up that ends exactly what carries the tag, on exit and on Ctrl+C or SIGTERM.

run_start() {  # name of the run, for its folder
    QUORBIT_RUN_ID=$1-$(date +%Y%m%d-%H%M%S)-$$
    export QUORBIT_RUN_TAG=quorbit-run-$QUORBIT_RUN_ID
    export QUORBIT_RUN_PREFIXES=$QUORBIT_CACHE/runs/$QUORBIT_RUN_ID
    trap 'run_stop' EXIT
    trap 'say "interrupted: stopping this run"; exit 130' INT
    trap 'say "terminated: stopping this run"; exit 143' TERM
    # Without the folder the Wine steps fail, and say so; everything else still runs.
    mkdir -p "$QUORBIT_RUN_PREFIXES" || return 0
    claim_folder "$QUORBIT_RUN_PREFIXES" $$
    reap_dead_runs
}

# claim_folder DIR PID: PID owns DIR (a run's prefix copies), so that once PID is gone a later run
# can tell leftovers from copies in use. owner_alive DIR: DIR's owner is still running.
claim_folder() {
    printf '%s %s\n' "$2" "$(process_start "$2")" >"$1/.owner.$$" && mv "$1/.owner.$$" "$1/.owner"
}
owner_alive() {
    local owner start
    read -r owner start <"$1/.owner" 2>/dev/null && [ -n "$owner" ] && process_alive "$owner" "$start"
}

tagged_pids() { pids_with "QUORBIT_RUN_TAG=$QUORBIT_RUN_TAG"; }

run_stop() {
    # The run is ending: nothing here that fails may cut the clean-up short (callers with set -e).
    set +e
    trap - INT TERM
    [ -n "${QUORBIT_RUN_TAG:-}" ] || return 0
    # This shell's own background jobs were forked before the tag was set, so they do not carry it.
    # shellcheck disable=SC2046  # one pid a word
    end_processes $(jobs -p) $(tagged_pids)
    stop_prefixes "$QUORBIT_RUN_PREFIXES"
    # What began while those ended (a script starting its next command before its signal came).
    # shellcheck disable=SC2046
    end_processes $(tagged_pids)
    remove_tree "$QUORBIT_RUN_PREFIXES"
    QUORBIT_RUN_TAG=''
    return 0
}

# Prefix copies left by runs that were killed outright: their owner is gone.
reap_dead_runs() {
    local dir
    for dir in "$QUORBIT_CACHE"/runs/*/; do
        dir=${dir%/}
        [ "$dir" = "$QUORBIT_RUN_PREFIXES" ] && continue
        # A folder without its owner's name yet is being made.
        [ -f "$dir/.owner" ] || continue
        owner_alive "$dir" && continue
        say "removing the prefix copies of a run that is gone: $dir"
        stop_prefixes "$dir"
        remove_tree "$dir"
    done
}
