# The prefix's keeper, and the caller's Wine session on the harness's display. Part of tests/lib/console.sh.

# Wine's first process in a prefix starts the prefix's default desktop, which keeps the display it was
# born with. Born without one (another Wine run in the shared prefix), it gives a console no window;
# born on this private X server, it would die with it under other people's work. So the caller runs on
# a desktop of its own, and a process without DISPLAY holds the prefix open first, so that a default
# desktop this run starts never sees this server. (start_prefix_keeper, scripts/lib/wine.sh; cs_cleanup
# stops it.)
cs_start_keeper() {
    WINEDEBUG=-all start_prefix_keeper 64 "$CS_PREFIX" "$CS_WORK"
}

cs_session_over() { processes_ended "$CS_SESSION_PID"; }

# Waits up to $1 seconds for the caller's session to end by itself.
cs_wait_session() {
    [ -z "$CS_SESSION_PID" ] && return 0
    wait_until "$1" cs_session_over
}
