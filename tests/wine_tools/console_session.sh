# Until tests/e2e/run_windows_check.sh sources tests/lib/console.sh itself: the console harness's old name.
source "$(dirname "${BASH_SOURCE[0]}")/../lib/console.sh"
