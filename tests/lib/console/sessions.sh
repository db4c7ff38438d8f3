# Wine sessions of the console harness: the prefix's keeper, then per session a desktop of its own with a
# wineconsole window running a batch file, found on the X server; a session whose window did not come for
# Wine's sake is started once more. Part of tests/lib/console.sh.

# Wine's first process in a prefix starts the prefix's default desktop, which keeps the display it was
# born with. Born without one (another Wine run in the shared prefix), it gives wineconsole no window;
# born on this private X server, it would die with it under other people's work. So the console runs on
# a desktop of its own (cs_start_session), and a process without DISPLAY holds the prefix open first, so
# that a default desktop this run starts never sees this server. (start_prefix_keeper,
# scripts/lib/wine.sh; cs_cleanup stops it.)
cs_start_keeper() {
    WINEDEBUG=-all start_prefix_keeper 64 "$CS_PREFIX" "$CS_WORK"
}

cs_session_over() { processes_ended "$CS_SESSION_PID"; }

# Waits up to $1 seconds for the console session to end by itself.
cs_wait_session() {
    [ -z "$CS_SESSION_PID" ] && return 0
    wait_until "$1" cs_session_over
}

# Ends what is left of the last session (nothing, when it ended by itself within $1 seconds): every
# process that carries the session's tag.
cs_end_session() {
    cs_wait_session "$1"
    [ -n "$CS_SESSION_TAG" ] && end_tagged "$CS_SESSION_TAG"
    return 0
}

# Runs BATCH (a file in WORK) through cmd in a new wineconsole window on a desktop named after
# the tag, so that the window belongs to this X server whatever else the prefix is running. Each
# session gets a desktop of its own, which shares nothing with the last one, still closing perhaps,
# and a word of its own in the run's tag, by which cs_end_session ends what is left of it.
cs_start_session() {
    local batch=$1
    cs_end_session 0
    CS_SESSIONS=$((CS_SESSIONS + 1))
    CS_SESSION_TAG=$CS_TAG-$CS_SESSIONS
    CS_SESSION_LOG=$CS_LOGS/${batch%.bat}.log
    cs_say "session $batch (at $SECONDS s)"
    rm -f "$CS_WORK/ipc/"*
    # The files that the batch writes from here on are newer than this one (cs_session_ended).
    touch "$CS_WORK/session-start"
    printf '== %s: %s on desktop %s\n' "$(date '+%F %T.%N')" "$batch" "$CS_SESSION_TAG" >>"$CS_SESSION_LOG"
    # Where this try's part of the log starts (cs_wine_lost_x11).
    CS_SESSION_LOG_FROM=$(($(stat -c %s "$CS_SESSION_LOG") + 1))
    (cd "$CS_WORK" && export QUORBIT_RUN_TAG="$QUORBIT_RUN_TAG $CS_SESSION_TAG" &&
        exec env DISPLAY="$CS_DISPLAY" WINEPREFIX="$CS_PREFIX" WINEDEBUG="$CS_WINEDEBUG" \
            "$CS_WINE" explorer "/desktop=$CS_SESSION_TAG,1024x768" wineconsole cmd /c "$batch" \
            </dev/null >>"$CS_SESSION_LOG" 2>&1) &
    CS_SESSION_PID=$!
}

cs_console_window() {
    CS_WINDOW=$(cs_xdotool search --name 'cmd\.exe$' | head -n 1)
    [ -n "$CS_WINDOW" ]
}

cs_window_or_end() { cs_console_window || cs_session_over; }
cs_serving_or_end() { [ -f "$CS_WORK/ipc/serving" ] || cs_session_over; }

# Wine's own failure, seen under load: the new desktop's processes could not load the X11 driver
# ("nodrv_CreateWindow ... no driver could be loaded"), so the console got no window and the batch ran
# on a console that nobody sees. That says nothing about the tool.
cs_wine_lost_x11() { tail -c "+$CS_SESSION_LOG_FROM" "$CS_SESSION_LOG" | grep -q 'nodrv_CreateWindow'; }

# The console window: the only window named after cmd.exe on this private X server; then the dump
# server, which starts with the batch, answers. Status 1 when the window did not come for Wine's
# sake, a session that still runs without it after an eleventh of the limit (60 s of the console
# test's) or one in which Wine could not load its X11 driver (cs_open_session tries once more, and
# CS_FIRST_TRY says why), 2 when it failed otherwise.
cs_find_window() {
    local wait
    wait=$(limit_share 1/11)
    if ! wait_until "$wait" cs_window_or_end; then
        CS_FIRST_TRY="no console window within $wait s while the session ran"
        cs_say "no console window within $wait s, and the session still runs"
        cs_window_evidence
        return 1
    fi
    if [ -z "$CS_WINDOW" ] && cs_wine_lost_x11; then
        CS_FIRST_TRY="Wine could not load its X11 driver in the session, which ended without a window"
        cs_say "the session ended without a window: Wine could not load its X11 driver there"
        cs_window_evidence
        return 1
    fi
    if [ -z "$CS_WINDOW" ]; then
        cs_session_ended "before its console window was seen"
        return 2
    fi
    if ! wait_until "$wait" cs_serving_or_end; then
        cs_say "console_dump.exe --serve did not start in the console within $wait s"
        return 2
    fi
    if [ ! -f "$CS_WORK/ipc/serving" ]; then
        cs_session_ended "before console_dump.exe --serve started"
        return 2
    fi
}

# A session that ended by itself has not lost its window: the batch ran and finished (a tool that
# ended without its keys, say), and a second try would hide that. Says how it ended, and what the
# batch wrote.
cs_session_ended() {  # when
    local status file
    wait "$CS_SESSION_PID" 2>/dev/null
    status=$?
    cs_say "the session ended $1 (exit status $status): the case failed, not the window; no second try"
    cs_say "what the batch wrote:"
    find "$CS_WORK" -path "$CS_LOGS" -prune -o -type f -newer "$CS_WORK/session-start" -print | sort | while read -r file; do
        printf '  %s (%s bytes):\n' "${file#"$CS_WORK"/}" "$(stat -c %s "$file")"
        head -c 2000 "$file" | tr -d '\r' | sed 's/^/    /'
    done >&2
    cs_say "what Wine printed (the last 20 lines of $CS_SESSION_LOG):"
    tail -n 20 "$CS_SESSION_LOG" | sed 's/^/  /' >&2
}

# What a session that runs without a window looks like: the X server's windows, the session's
# processes, and what Wine printed.
cs_window_evidence() {
    cs_say "the windows on $CS_DISPLAY (xwininfo -root -tree):"
    DISPLAY=$CS_DISPLAY xwininfo -root -tree 2>&1 | sed 's/^/  /' >&2
    cs_say "the session's processes:"
    local found
    found=$(tagged "$CS_SESSION_TAG")
    sed 's/^/  /' <<<"$found" >&2
    cs_say "what Wine printed (the last 40 lines of $CS_SESSION_LOG):"
    tail -n 40 "$CS_SESSION_LOG" | sed 's/^/  /' >&2
}

# cs_open_session BATCH: cs_start_session and cs_find_window, and both once more when the window did
# not come for Wine's sake. A session that passed only then says so in a line of its own, which the
# test run's summary repeats.
cs_open_session() {
    local status
    cs_start_session "$1"
    cs_find_window
    status=$?
    [ "$status" = 1 ] || return "$status"
    cs_say "starting session $1 again"
    cs_start_session "$1"
    cs_find_window || return 1
    printf 'second try: session %s (first try: %s; see %s)\n' "${1%.bat}" "$CS_FIRST_TRY" "$CS_SESSION_LOG" >&2
}
