# Wine: the loaders, the cached prefixes and private copies of them, their servers, and a process that
# keeps a prefix up. Sourced by scripts/setup.sh.

# wine_loader BITS: Wine's loader for programs of that bitness. The `wine` script starts the emulated
# 32-bit loader first whatever it runs, which adds an emulated start to every 64-bit program. Under
# use_wine10 (scripts/lib/wine10.sh) QUORBIT_WINE_LOADERS names the folder of Wine 10's.
wine_loader() {
    case $1 in
    64) printf '%s\n' "${QUORBIT_WINE_LOADERS:-/usr/lib/wine}/wine64" ;;
    32) printf '%s\n' "${QUORBIT_WINE_LOADERS:-/usr/lib/wine}/wine" ;;
    *)
        say "wine_loader: no Wine loader for '$1' bits"
        return 1
        ;;
    esac
}

# --- Prefixes -------------------------------------------------------------------------------------
#
# The cache holds one pristine prefix per bitness, made once under an exclusive lock (flock) and
# never changed after: nothing runs Wine in it. A test run, scripts/run.sh and the benchmarks copy it
# (under a shared lock) and work on their private copy, which they may stop and remove as they like.
# Bump prefix_layout when the way prefixes are made changes: older caches are then made again.
prefix_layout=2
# A program that does not exist: a crashed Wine process then ends at once. With no value at all
# Wine starts winedbg, which can hang for good under emulation.
no_debugger=quorbit-no-debugger

prefix_lock() { printf '%s/wine%s.lock\n' "$QUORBIT_CACHE" "$1"; }

# Points the crash debugger of the prefix in WINEPREFIX (both registry views of a 64-bit one) nowhere.
no_crash_debugger() {  # bits
    local key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' wine
    wine=$(wine_loader "$1") || return 1
    if [ "$1" = 64 ]; then
        "$wine" reg add "$key" /v Debugger /d "$no_debugger" /f /reg:64 &&
            "$wine" reg add "$key" /v Debugger /d "$no_debugger" /f /reg:32
    else
        "$wine" reg add "$key" /v Debugger /d "$no_debugger" /f
    fi
}

# One try at a new prefix in WINEPREFIX: winedbg is disabled before anything runs, so that a service
# crashing under emulation while the prefix is made cannot start it; mscoree and mshtml would ask to
# download Mono and Gecko.
new_prefix() {  # bits, log
    (export WINEARCH=win$1 WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
        wineboot -i && wineserver -w && no_crash_debugger "$1" && wineserver -w) </dev/null >"$2" 2>&1
}

# seccomp_refuses_wine: true, with one line said, when this process runs under a seccomp filter (Seccomp: 2),
# for a caller whose Wine did not start. Docker's default profile (29.4.2) refuses socketcall, by which 32-bit
# Wine reaches its server (moby issue 52506): no Wine program ever starts there, so a caller gives up at once
# instead of trying again, and leaves alone every server but its own prefix's.
seccomp_refuses_wine() {
    grep -q '^Seccomp:[[:space:]]*2$' /proc/self/status || return 1
    say "Wine cannot start a program under this process's seccomp filter (Seccomp: 2 in /proc/self/status):" \
        "Docker's default profile refuses socketcall, which 32-bit Wine uses to reach its server (moby issue 52506);" \
        "run the container with --security-opt seccomp=unconfined"
}

# Makes a prefix in DIR.new and moves it to DIR once it is complete. Called under the exclusive lock.
# Making one took 20 s to 4 minutes here, and a first start under emulation can stall for good: each
# try gets a quarter of the limit.
make_prefix() {  # bits, dir
    local bits=$1 dir=$2 new=$2.new log=$QUORBIT_CACHE/wine$1.log try views=1
    [ "$bits" = 64 ] && views=2
    for try in 1 2 3; do
        remove_tree "$new" || return 1
        say "creating the $bits-bit Wine prefix in $dir (try $try of 3; a minute or a few, once)"
        if WINEPREFIX=$new limited "$(limit_share 1/4)" "making the $bits-bit prefix" new_prefix "$bits" "$log" &&
            [ "$(grep -c "^\"Debugger\"=\"$no_debugger\"" "$new/system.reg" 2>/dev/null)" = "$views" ]; then
            touch "$new/.quorbit-ready-$prefix_layout"
            remove_tree "$dir" && mv "$new" "$dir"
            return 0
        fi
        seccomp_refuses_wine && break
        say "making the $bits-bit prefix failed or stalled (log: $log); stopping its Wine"
        # Nobody else uses a prefix that is still being made.
        stop_prefix "$new"
    done
    remove_tree "$new"
    say "could not create the $bits-bit Wine prefix; see $log"
    return 1
}

# need_prefix BITS: the cached prefix, made if need be; prints its folder. 64: 64-bit Windows, where
# the 32-bit exe runs under WoW64; 32: 32-bit Windows.
need_prefix() {
    local bits=$1 dir=$QUORBIT_CACHE/wine$1
    mkdir -p "$QUORBIT_CACHE" || return 1
    made_once "$dir/.quorbit-ready-$prefix_layout" "$(prefix_lock "$bits")" make_prefix "$bits" "$dir" || return 1
    printf '%s\n' "$dir"
}

# made_once READY LOCK COMMAND...: runs COMMAND, which makes what the file READY marks as complete, under LOCK's
# exclusive lock, unless READY is there already or another run made it while this one waited for the lock (at
# most half the limit). Status 0 once READY's maker has succeeded, here or in another run.
made_once() {
    local ready=$1 lock=$2
    shift 2
    [ -f "$ready" ] && return 0
    (
        if ! flock -x -w "$(limit_share 1/2)" 9; then
            say "waited $(limit_share 1/2) s for another run to make ${ready%/*}"
            exit 1
        fi
        [ -f "$ready" ] || "$@"
    ) 9>"$lock"
}

# copy_prefix BITS DEST: a private copy of the cached prefix in DEST.
copy_prefix() {
    local bits=$1 dest=$2 cache
    cache=$(need_prefix "$bits") || return 1
    remove_tree "$dest" || return 1
    mkdir -p "$(dirname "$dest")"
    (flock -s -w "$(limit_share 1/2)" 9 && cp -a "$cache" "$dest") 9>"$(prefix_lock "$bits")"
}

# run_prefix BITS: a private copy of the cached prefix, in the folder of the run that run_start
# began, which removes it when the run ends; prints its folder. scripts/run.sh and the benchmarks run
# Wine there, never in the cache itself, which a test run may be copying at that very moment.
run_prefix() {
    local dir=$QUORBIT_RUN_PREFIXES/wine$1
    copy_prefix "$1" "$dir" >&2 && printf '%s\n' "$dir"
}

# Starts the prefix's server, kept alive until it is stopped, and checks that Wine answers: with the
# server up for good (-p), the services that this first program starts stay up too, for every later
# program of the run. Both always come, however loaded the machine: each try takes its part of what is left
# of the limit. But a first start under emulation can stall for good now and then (no process of it uses the
# processor any more): a try in which nothing moves for WINE_HANG seconds is ended as the hang it is, the
# server is stopped (the prefix is this caller's own) and started again.
warm_prefix() {
    local dir=$1 try
    for try in 1 2 3; do
        if WINEPREFIX="$dir" limited --quiet --hang "$WINE_HANG" "$(limit_left "1/$((5 - try))")" \
            "starting the server of $dir" wineserver -p &&
            WINEPREFIX="$dir" limited --quiet --hang "$WINE_HANG" "$(limit_left "1/$((5 - try))")" \
                "Wine's first program in $dir" wine cmd /c exit; then
            return 0
        fi
        seccomp_refuses_wine && return 1
        say "Wine in $dir did not answer (try $try of 3); restarting its server"
        stop_prefix "$dir"
    done
    say "Wine in $dir does not start"
    return 1
}
# No process of a Wine start used the processor, started or ended for this long: it has stalled for good. Under
# emulation, with the load average at 12 on this machine's 2 cores, starts that went on took their steps within
# seconds of each other; a stalled one never takes another.
WINE_HANG=60

# prefix_served PREFIX: a Wine server serves the prefix copy now (processes.py serving); prefix_unserved: none does.
prefix_served() { processes_py serving "$1"; }
prefix_unserved() { ! prefix_served "$1"; }

# Stops the Wine server of a prefix copy, with every Windows program in it, and waits until it is gone. A copy
# that no server serves is stopped already: a server that its last program left ends by itself a few seconds
# later (only `wineserver -p` keeps one), and `wineserver -k` then fails for want of one. So a failed -k is a
# fault only while a server still serves the copy, and the end is waited for by looking, not by -w.
stop_prefix() {  # prefix copy
    [ -f "$1/system.reg" ] || return 0
    prefix_served "$1" || return 0
    if ! WINEPREFIX="$1" limited --quiet "$(limit_left 1/2)" "stopping the server of $1" wineserver -k &&
        prefix_served "$1"; then
        say "the server of $1 is still running after wineserver -k"
        return 1
    fi
    local wait
    wait=$(limit_left 1/2)
    if ! wait_until --every 0.5 "$wait" prefix_unserved "$1"; then
        say "the server of $1 had not ended $wait s after wineserver -k"
        return 1
    fi
}

# fresh_prefix_server DIR: stops the copy's server with all it runs and waits until it has ended, so that the
# next Wine start in the copy starts the server, and its default desktop, with that start's own DISPLAY. A
# default desktop that a start without DISPLAY made (warm_prefix's, a test's `wine cmd`) gives every console
# that a process with a display allocates there handles that never work (GetConsoleScreenBufferInfo: error
# 6, for good), even once a start with a display has joined it. Only for a caller that has the copy to
# itself (RESOURCE_LOCK prefixBITS): it ends every Windows program running there.
fresh_prefix_server() {
    say "stopping the server of $1, so that the next start there brings its own display"
    stop_prefix "$1"
}

# Stops the Wine servers of the run's prefix copies.
stop_prefixes() {  # folder of prefix copies
    local dir
    for dir in "$1"/wine*; do
        stop_prefix "$dir"
    done
    return 0
}

# start_prefix_keeper BITS PREFIX DIR: one Wine process kept running in PREFIX until
# stop_prefix_keeper, so that the prefix's default desktop stays up between the programs run there. It
# is cmd /k reading a pipe in DIR that it holds open for writing itself, so that no read ever ends; it
# has a tag word of its own, by which stop_prefix_keeper ends it. It runs without DISPLAY, so that the
# default desktop it starts belongs to no X server that may go away with a test. Waits until cmd
# answers (at most a fifth of the limit). Sets prefix_keeper_tag.
prefix_keeper_tag=''
start_prefix_keeper() {
    local bits=$1 prefix=$2 dir=$3 wine wait
    wine=$(wine_loader "$bits") || return 1
    rm -f "$dir/keeper.txt" "$dir/keep"
    mkfifo "$dir/keep" || return 1
    prefix_keeper_tag=keeper-$BASHPID-$RANDOM$RANDOM
    (cd "$dir" && export QUORBIT_RUN_TAG="${QUORBIT_RUN_TAG:-} $prefix_keeper_tag" &&
        exec env -u DISPLAY WINEPREFIX="$prefix" "$wine" cmd /k "echo ready>keeper.txt" <>keep >"$dir/keeper.log" 2>&1) &
    prefix_keeper_pid=$!
    # cmd answers however loaded the machine is; only a keeper that has ended never will.
    wait=$(limit_left 1/2)
    wait_until "$wait" eval '[ -f "$dir/keeper.txt" ] || ! process_alive "$prefix_keeper_pid"'
    if [ ! -f "$dir/keeper.txt" ]; then
        if process_alive "$prefix_keeper_pid"; then
            say "Wine's cmd had not started in $prefix after $wait s, half of what was left of the limit; what Wine printed:"
        else
            say "Wine's cmd, which keeps $prefix up, ended before it answered; what Wine printed:"
        fi
        quoted_output "$dir/keeper.log"
        return 1
    fi
}

# Ends the keeper with all it started.
stop_prefix_keeper() {
    [ -n "$prefix_keeper_tag" ] && end_tagged "$prefix_keeper_tag"
    prefix_keeper_tag=''
}
