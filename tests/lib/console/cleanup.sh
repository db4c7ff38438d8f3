# Ending the console harness: whatever of it is still there (a hung test, a failed wait), by its tag.
# Part of tests/lib/console.sh; the caller's EXIT trap runs cs_cleanup.

cs_cleanup() {
    [ -z "${CS_TAG:-}" ] && return 0
    cs_wait_session "$(limit_share 1/60)"
    stop_prefix_keeper
    end_tagged "$CS_TAG"
    cs_stop_display
    CS_TAG=''
    return 0
}
