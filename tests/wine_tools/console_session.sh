# Shared by the console tests and benchmarks: a real Wine console window on a private X server,
# driven by keys and read back through console_dump.exe. Sourced, not run, after scripts/setup.sh.
#
# A run: cs_init WORK PREFIX DUMP_EXE; cs_start_display; cs_start_keeper; then per console window
# cs_open_session BATCH; cs_dump / cs_wait_screen / cs_key; and cs_cleanup from the caller's EXIT
# trap. BATCH starts "console_dump.exe --serve ipc" beside the program it runs.
# Every wait is bounded; a bounded wait that runs out returns 1 and says what it waited for.

cs_say() { printf '[console] %s\n' "$*" >&2; }

# WORK: an empty folder that becomes the console's working folder; PREFIX: a 64-bit Wine prefix;
# DUMP_EXE: console_dump.exe (the x86_64 build runs without emulation, so polling stays cheap), left
# out by a caller that reads its consoles itself (tests/e2e/run_windows_check.sh).
cs_init() {
    CS_WORK=$1
    CS_PREFIX=$2
    [ -z "${3:-}" ] || cp "$3" "$CS_WORK/console_dump.exe" || return 1
    mkdir -p "$CS_WORK/ipc"
    # Every Linux process of this run, Wine's included, inherits this tag: cleanup ends those only.
    CS_TAG=quorbit-console-$$-$RANDOM
    CS_XVFB_PID='' CS_SESSION_PID='' CS_KEEPER_PID='' CS_WINDOW='' CS_DISPLAY='' CS_SESSIONS=0
    # What Wine prints in each session goes to CS_LOGS/NAME.log (NAME: the batch's), kept with the
    # test run's logs, or else in WORK. Light channels only: the desktop's own, with times and thread
    # ids; +console and +x11drv write megabytes while console_dump polls, and change the timing.
    # QUORBIT_CONSOLE_WINEDEBUG replaces these channels, for a hunt that needs more.
    CS_LOGS=${QUORBIT_TEST_LOGS:-$CS_WORK}/console-sessions
    mkdir -p "$CS_LOGS" || return 1
    CS_WINEDEBUG=${QUORBIT_CONSOLE_WINEDEBUG:-fixme-all,+timestamp,+pid,+explorer}
    # The 64-bit loader runs explorer, wineconsole and cmd natively; the plain "wine" would pick
    # the 32-bit ones, which run under qemu here and are much slower.
    CS_WINE=$(wine_loader 64) || return 1
}

cs_start_display() {
    local fd_file=$CS_WORK/display
    : >"$fd_file"
    # -displayfd: the server picks a free display number itself and writes it out when ready.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fd_file" >"$CS_WORK/xvfb.log" 2>&1 &
    CS_XVFB_PID=$!
    if ! wait_until 20 grep -q '[0-9]' "$fd_file"; then
        cs_say "Xvfb did not start:"
        cat "$CS_WORK/xvfb.log" >&2
        return 1
    fi
    CS_DISPLAY=:$(tr -dc 0-9 <"$fd_file")
}

# Wine's first process in a prefix starts the prefix's default desktop, which keeps the display
# it was born with. Born without one (another Wine run in the shared prefix), it gives wineconsole
# no window; born on this private X server, it would die with it under other people's work. So
# the console runs on a desktop of its own (cs_start_session), and a process without DISPLAY
# holds the prefix open first, so that a default desktop this run starts never sees this server.
# (start_prefix_keeper, scripts/lib/wine.sh; cs_cleanup stops it.)
cs_start_keeper() {
    QUORBIT_CONSOLE_TAG="$CS_TAG-keeper" WINEDEBUG=-all start_prefix_keeper 64 "$CS_PREFIX" "$CS_WORK" || return 1
    # shellcheck disable=SC2154  # set by start_prefix_keeper
    CS_KEEPER_PID=$prefix_keeper_pid
}

# Ends what is left of the last session (nothing, when it ended by itself), by process id.
cs_end_session() {
    local pids
    cs_wait_session "$1" && return 0
    pids=$(cs_run_pids "$CS_TAG")
    [ -z "$pids" ] && return 0
    cs_say "ending what is left of the console session"
    # shellcheck disable=SC2086  # one pid a word
    end_processes --grace 1 $pids || :
    return 0
}

# Runs BATCH (a file in WORK) through cmd in a new wineconsole window on a desktop named after
# the tag, so that the window belongs to this X server whatever else the prefix is running. Each
# session gets a desktop of its own, which shares nothing with the last one, still closing perhaps.
cs_start_session() {
    local batch=$1
    cs_end_session 0
    CS_SESSIONS=$((CS_SESSIONS + 1))
    CS_SESSION_LOG=$CS_LOGS/${batch%.bat}.log
    cs_say "session $batch (at $SECONDS s)"
    rm -f "$CS_WORK/ipc/"*
    # The files that the batch writes from here on are newer than this one (cs_session_ended).
    touch "$CS_WORK/session-start"
    printf '== %s: %s on desktop %s-%s\n' "$(date '+%F %T.%N')" "$batch" "$CS_TAG" "$CS_SESSIONS" >>"$CS_SESSION_LOG"
    # Where this try's part of the log starts (cs_wine_lost_x11).
    CS_SESSION_LOG_FROM=$(($(stat -c %s "$CS_SESSION_LOG") + 1))
    (cd "$CS_WORK" &&
        exec env DISPLAY="$CS_DISPLAY" WINEPREFIX="$CS_PREFIX" WINEDEBUG="$CS_WINEDEBUG" QUORBIT_CONSOLE_TAG="$CS_TAG" \
            "$CS_WINE" explorer "/desktop=$CS_TAG-$CS_SESSIONS,1024x768" wineconsole cmd /c "$batch" \
            </dev/null >>"$CS_SESSION_LOG" 2>&1) &
    CS_SESSION_PID=$!
}

cs_xdotool() { DISPLAY=$CS_DISPLAY xdotool "$@" 2>/dev/null; }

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
# sake, a session that still runs without it after 60 s or one in which Wine could not load its X11
# driver (cs_open_session tries once more, and CS_FIRST_TRY says why), 2 when it failed otherwise.
cs_find_window() {
    if ! wait_until 60 cs_window_or_end; then
        CS_FIRST_TRY="no console window within 60 s while the session ran"
        cs_say "no console window within 60 s, and the session still runs"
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
    if ! wait_until 60 cs_serving_or_end; then
        cs_say "console_dump.exe --serve did not start in the console within 60 s"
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
    local pid
    cs_say "the windows on $CS_DISPLAY (xwininfo -root -tree):"
    DISPLAY=$CS_DISPLAY xwininfo -root -tree 2>&1 | sed 's/^/  /' >&2
    cs_say "the session's processes:"
    for pid in $(pids_with "QUORBIT_CONSOLE_TAG=$CS_TAG"); do
        printf '  %s %s\n' "$pid" "$(command_line "$pid" | cut -c1-200)" >&2
    done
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

cs_key() {
    cs_xdotool key --window "$CS_WINDOW" "$@"
}

cs_request() {
    printf '%s\n' "$*" >"$CS_WORK/ipc/request.tmp" && mv "$CS_WORK/ipc/request.tmp" "$CS_WORK/ipc/request"
}

# Dumps the console as it is now into WORK/ipc/NAME.
cs_dump() {
    local name=$1
    [ "$CS_LOADED" = "$CS_WORK/ipc/$name" ] && CS_LOADED=''
    rm -f "$CS_WORK/ipc/$name"
    cs_request dump "$name"
    if ! wait_until 20 test -f "$CS_WORK/ipc/$name"; then
        cs_say "console_dump.exe did not answer a dump request"
        return 1
    fi
    ! grep -qx error "$CS_WORK/ipc/$name"
}

# Dumps again and again, up to $2 seconds, until PREDICATE FILE succeeds; NAME holds the last dump.
cs_wait_screen() {
    local name=$1 limit=$2 predicate=$3 end
    end=$((${EPOCHREALTIME/[.,]/} + limit * 1000000))
    # Not wait_until: a dump that fails ends the wait at once.
    while :; do
        cs_dump "$name" || return 1
        "$predicate" "$CS_WORK/ipc/$name" && return 0
        [ "${EPOCHREALTIME/[.,]/}" -lt "$end" ] || break
        nap 0.1
    done
    cs_say "timed out waiting for $predicate; the console showed:"
    cs_show "$CS_WORK/ipc/$name" >&2
    return 1
}

# --- Reading a dump ---------------------------------------------------------------------------------

# cs_load FILE: reads a dump into arrays once, so that the readers below start no process; a
# caller that reads one dump many times loads it first (cs_dump forgets a dump it overwrites).
CS_LOADED=''
declare -A CS_DUMP_VALUE=()
CS_DUMP_CHARS=() CS_DUMP_ATTRS=()
cs_load() {
    local line rest row key
    CS_DUMP_VALUE=() CS_DUMP_CHARS=() CS_DUMP_ATTRS=()
    while IFS= read -r line; do
        case $line in
        "chars "*)
            rest=${line#chars }
            row=${rest%% *}
            rest=${rest#* |}
            CS_DUMP_CHARS[$row]=${rest%|}
            ;;
        "attrs "*)
            rest=${line#attrs }
            CS_DUMP_ATTRS[${rest%% *}]=${rest#* }
            ;;
        *" "*)
            key=${line%% *}
            [ -n "${CS_DUMP_VALUE[$key]+set}" ] || CS_DUMP_VALUE[$key]=${line#* }
            ;;
        esac
    done <"$1"
    CS_LOADED=$1
}

# cs_value FILE KEY: the fields after KEY on its line (size, window, cursor, attribute, ...).
cs_value() { [ "$1" = "$CS_LOADED" ] || cs_load "$1"; printf '%s\n' "${CS_DUMP_VALUE[$2]:-}"; }

# cs_chars FILE ROW: the cells of buffer row ROW, as dumped (between the bars).
cs_chars() { [ "$1" = "$CS_LOADED" ] || cs_load "$1"; printf '%s\n' "${CS_DUMP_CHARS[$2]:-}"; }

# cs_attrs FILE ROW: the run-length attributes of buffer row ROW, e.g. "4F:79 07:1".
cs_attrs() { [ "$1" = "$CS_LOADED" ] || cs_load "$1"; printf '%s\n' "${CS_DUMP_ATTRS[$2]:-}"; }

# The visible window of a dump, one row per line, for messages.
cs_show() {
    local top bottom row
    cs_load "$1"
    read -r _ top _ bottom <<<"$(cs_value "$1" window)"
    printf '  cursor %s, attribute %s\n' "$(cs_value "$1" cursor)" "$(cs_value "$1" attribute)"
    for ((row = top; row <= bottom; row++)); do
        printf '  %3d %-80s %s\n' "$row" "$(cs_chars "$1" "$row")" "$(cs_attrs "$1" "$row")"
    done
}

# --- Cleanup --------------------------------------------------------------------------------------

# The Linux processes of this run's console: Wine passes the tag on to every process it starts,
# but the prefix's own services (wineserver, services.exe, the default desktop, ...) carry it too
# when this run happened to boot the prefix, and those serve everybody: only the programs that
# this run starts are named here. (pids_with comes from scripts/setup.sh, sourced before this.)
cs_run_pids() {  # tag
    local pid cmd
    for pid in $(pids_with "QUORBIT_CONSOLE_TAG=$1"); do
        cmd=$(command_line "$pid")
        case $cmd in
        *"/desktop=$CS_TAG"* | *wineconsole* | *conhost.exe* | *cmd.exe\ /c* | *"cmd /c"* | *console_dump.exe* | \
            *Quorbit.exe* | *"cmd /k"* | *cmd.exe\ /k* | *start.exe\ /exec* | *quorbit_check.exe*)
            printf '%s\n' "$pid" ;;
        esac
    done
}

cs_session_over() { processes_ended "$CS_SESSION_PID"; }

# Waits up to $1 seconds for the console session to end by itself.
cs_wait_session() {
    [ -z "$CS_SESSION_PID" ] && return 0
    wait_until "$1" cs_session_over
}

cs_cleanup() {
    local pids
    [ -z "${CS_TAG:-}" ] && return 0
    [ -d "$CS_WORK/ipc" ] && : >"$CS_WORK/ipc/quit"
    # Whatever of this run is still there (a hung test, a failed wait): end it, by process id.
    cs_end_session 10
    [ -z "$CS_KEEPER_PID" ] || stop_prefix_keeper
    pids=$(cs_run_pids "$CS_TAG-keeper")
    # shellcheck disable=SC2086  # one pid a word
    [ -z "$pids" ] || end_processes $pids || :
    [ -n "$CS_XVFB_PID" ] && kill "$CS_XVFB_PID" 2>/dev/null
    [ -n "$CS_XVFB_PID" ] && wait "$CS_XVFB_PID" 2>/dev/null
    CS_TAG=''
    return 0
}
