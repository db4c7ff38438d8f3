# The console harness's X server: an Xvfb of its own, on a display number it picks itself. Part of
# tests/lib/console.sh.

cs_start_display() {
    local fd_file=$CS_WORK/display
    : >"$fd_file"
    # -displayfd: the server picks a free display number itself and writes it out when ready.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fd_file" >"$CS_WORK/xvfb.log" 2>&1 &
    CS_XVFB_PID=$!
    if ! wait_until "$(limit_share 1/30)" grep -q '[0-9]' "$fd_file"; then
        cs_say "Xvfb did not start:"
        cat "$CS_WORK/xvfb.log" >&2
        return 1
    fi
    CS_DISPLAY=:$(tr -dc 0-9 <"$fd_file")
}

cs_stop_display() {
    [ -n "$CS_XVFB_PID" ] || return 0
    kill "$CS_XVFB_PID" 2>/dev/null
    wait "$CS_XVFB_PID" 2>/dev/null
    CS_XVFB_PID=''
}
