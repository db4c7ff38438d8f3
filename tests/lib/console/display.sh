# The console harness's X server: an Xvfb of its own, on a display number it picks itself, xdotool on it, and
# pictures of the console window. Part of tests/lib/console.sh.

cs_start_display() {
    local fd_file=$CS_WORK/display
    : >"$fd_file"
    # -displayfd: the server picks a free display number itself and writes it out when ready.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fd_file" >"$CS_WORK/xvfb.log" 2>&1 &
    CS_XVFB_PID=$!
    # An X server that runs comes up, however loaded the machine (several starting at once try display numbers
    # in turn, each seeing the others' locks): only one that has ended never will. So the wait ends when it
    # does, or after half of what is left of the limit.
    local wait
    wait=$(limit_left 1/2)
    wait_until "$wait" eval 'grep -q "[0-9]" "$fd_file" || ! process_alive "$CS_XVFB_PID"'
    if ! grep -q '[0-9]' "$fd_file"; then
        if process_alive "$CS_XVFB_PID"; then
            cs_say "Xvfb had not reported its display after $wait s, half of what was left of the limit; its log:"
        else
            cs_say "Xvfb ended before it reported a display; its log:"
        fi
        sed 's/^/  /' "$CS_WORK/xvfb.log" >&2
        return 1
    fi
    CS_DISPLAY=:$(tr -dc 0-9 <"$fd_file")
}

cs_xdotool() { DISPLAY=$CS_DISPLAY xdotool "$@" 2>/dev/null; }

# cs_picture FILE: a picture of the console window (ImageMagick's import). Wine 10 places a new console window below
# its desktop, outside the screen, where X has no picture of it: the window goes to the desktop's corner first.
cs_window_at_corner() {
    [ "$(DISPLAY=$CS_DISPLAY xwininfo -id "$CS_WINDOW" 2>/dev/null | sed -n 's/^ *Absolute upper-left [XY]: *//p' |
        tr '\n' ' ')" = "0 0 " ]
}
cs_picture() {
    if ! cs_window_at_corner; then
        cs_xdotool windowmove "$CS_WINDOW" 0 0
        wait_until "$(limit_share 1/60)" cs_window_at_corner || {
            cs_say "the console window did not move into the screen"
            return 1
        }
    fi
    DISPLAY=$CS_DISPLAY import -window "$CS_WINDOW" -strip "$1"
}

cs_stop_display() {
    [ -n "$CS_XVFB_PID" ] || return 0
    kill "$CS_XVFB_PID" 2>/dev/null
    wait "$CS_XVFB_PID" 2>/dev/null
    CS_XVFB_PID=''
}
