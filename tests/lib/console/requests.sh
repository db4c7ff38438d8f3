# Talking to the console: keys through X (xdotool), and requests to console_dump.exe --serve, which runs
# inside the console and answers through files in WORK/ipc. Part of tests/lib/console.sh.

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
    if ! wait_until "$(limit_share 1/30)" test -f "$CS_WORK/ipc/$name"; then
        cs_say "console_dump.exe did not answer a dump request within $(limit_share 1/30) s"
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
    cs_say "timed out waiting for $predicate ($limit s); the console showed:"
    cs_show "$CS_WORK/ipc/$name" >&2
    return 1
}
