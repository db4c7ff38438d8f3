#!/bin/bash
# The help pager in a real Wine console window (wineconsole on Xvfb): keys sent through X, every
# screen read back cell by cell with its attributes, the exit status seen through cmd, and the
# help written to a redirected standard output; in a console whose colours the user has set, the
# help's way out (ESC at either prompt, Ctrl+C) leaves those colours as it found them, and a control
# event at the End prompt of a redirected help gives the console its input mode back.
# Usage: run_console.sh QUORBIT_EXE VERSION_TXT QUORBIT_EXE_X86_64 WINE_TOOLS PREFIX64 [SCREENSHOT_PNG]
#   VERSION_TXT: the build's version.txt, for the title (the help's text is tests/data/help_screen.txt);
#   QUORBIT_EXE_X86_64: the 64-bit test copy, for the Ctrl+C session (see there);
#   WINE_TOOLS: the x86_64 build's tests/wine_tools, with console_dump.exe and hostile_launcher.exe;
#   SCREENSHOT_PNG: where to keep a picture of the help's first screen (docs/help-first-screen.png is one).
# Every wait here is a share of the test's limit (QUORBIT_LIMIT, which tests/CMakeLists.txt registers):
# an eleventh of it (60 s of 660) for a window, a prompt or the tool's end, half that for what is already
# under way. The test's limit bounds the whole, and the EXIT trap still cleans up.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/tests/lib/cases.sh"  # and scripts/setup.sh with it
source "$root/tests/lib/console.sh"
source "$root/tests/lib/console/help_screen.sh"
exe=$1
version_file=$2
exe64=$3
tools=$4
prefix=$5
screenshot=${6:-}
wait=$(limit_share 1/11)
printf 'limits: a window, a prompt or the end of the tool %s s, a screen in its window %s s, a dump %s s\n' \
    "$wait" "$((wait / 2))" "$(limit_share 1/30)"

need_packages xvfb xdotool x11-utils imagemagick

work=$(mktemp -d)
trap 'cs_cleanup; rm -rf "${work:?}"' EXIT
trap 'cs_say "interrupted"; exit 1' TERM INT

# --- What the pager should show -------------------------------------------------------------------

if ! help_lines "$version_file"; then
    echo "FAIL: the help's 40 lines, which every screen here is checked against, could not be read"
    exit 1
fi

# check_screen LABEL DUMP CURSOR ATTRIBUTE [CLEARED_TO]: one case, failed once for each difference
# from the expected window (screen_matches).
check_screen() {
    local label=$1 fault
    shift
    if screen_matches "$@"; then
        pass "$label"
        return
    fi
    for fault in "${screen_faults[@]}"; do fail "$label: $fault"; done
    cs_show "$1"
}

# The console before the tool runs: the attribute that new text gets and the attribute of the
# (blank) cells, which need not be the same (wineconsole starts with text 0x0F on cells 0x07).
initial_attribute='' initial_cells=''
read_before() {  # label, dump
    if ! wait_until "$((wait / 2))" test -f "$2"; then
        fail "$1: no dump of the console before the run"
        return 1
    fi
    cs_load "$2"
    initial_attribute=${CS_DUMP_VALUE[attribute]:-}
    initial_cells=${CS_DUMP_ATTRS[0]:-}
    initial_cells=${initial_cells%:80}
    if [ "${CS_DUMP_VALUE[cursor]:-}" != "0 0" ] || [ "${CS_DUMP_CHARS[0]:-}" != "$blank80" ] ||
        [ "${CS_DUMP_ATTRS[0]:-}" != "$initial_cells:80" ] ||
        [ "$(awk '$1 == "attrs" { print $3 }' "$2" | sort -u)" != "$initial_cells:80" ]; then
        fail "$1: the console was not blank with the cursor at the top before the run"
        cs_show "$2"
        return 1
    fi
}

# Each key, and the screen it must lead to in a 25-row window (page height 23).
key_step() {  # key, label, first|last
    cs_key "$1"
    if [ "$3" = first ]; then
        if wait_prompt "$1.txt" 23 "$more_prompt"; then
            screen_first_page 07
            check_screen "$2" "$work/ipc/$1.txt" "22 23" 07 07
        else
            fail "$2: the first page with its More prompt did not appear"
        fi
    elif wait_prompt "$1.txt" 17 "$end_prompt"; then
        screen_last_page
        check_screen "$2" "$work/ipc/$1.txt" "24 17" 07 07
    else
        fail "$2: lines 23 to 39 and the End prompt did not appear"
    fi
}

# A batch file for one session: set the console up (a "color" command, say), dump it, start the
# dump server beside the tool, run the tool, keep its status (on its own line, so %ERRORLEVEL% is
# read after the tool ends), dump again.
make_batch() {  # name, command line of the tool[, set-up command]
    printf '@echo off\r\ncd /d "%%~dp0"\r\n%s\r\nconsole_dump.exe %s-before.txt\r\nstart /b console_dump.exe --serve ipc\r\n%s\r\n>%s-rc.txt echo %%ERRORLEVEL%%\r\nconsole_dump.exe %s-final.txt\r\n>ipc\\quit echo quit\r\n' \
        "${3:-rem}" "$1" "$2" "$1" "$1" >"$work/$1.bat"
}

# session NAME LABEL COMMAND [SET-UP]: a new console window whose batch file (make_batch) runs
# COMMAND; true once the window is there and the console was read before the run, and otherwise the
# case LABEL has failed.
session() {
    make_batch "$1" "$3" "${4:-}"
    if cs_open_session "$1.bat" && read_before "$2" "$work/$1-before.txt"; then
        return 0
    fi
    fail "$2: the console session did not start"
    return 1
}

# Waits for the batch file to finish after the tool's last key; checks the tool's exit status.
finish_session() {  # name, label
    if ! wait_until "$wait" test -f "$work/$1-final.txt"; then
        fail "$2: the tool did not end (no status, no final dump)"
        return 1
    fi
    local status
    status=$(tr -d '\r\n ' <"$work/$1-rc.txt")
    [ "$status" = 0 ] && pass "$2: exit status 0" || fail "$2: exit status '$status', want 0"
    cs_wait_session "$((wait / 2))" || cs_say "the console window stayed open after the batch file"
}

# interrupted NAME LABEL ATTRIBUTE: the hostile launcher's report of session NAME, once its last line
# is in. The launcher raises Ctrl+C until its own handler has seen one (Wine 8 now and then delivers a
# raised event to none of the console's processes); once one was delivered, the tool must have ended as
# Windows (0xC000013A) or Wine 8 (0) ends an interrupted program, and left the console with ATTRIBUTE and
# the input mode it had before, which was not 0. A tool still at its prompt then ignored the event. When
# none was delivered in the launcher's whole wait, nothing can be said of the tool, and the line says so.
# False only when no report came.
interrupted() {
    local label=$2 report mode raised
    if ! wait_until "$(limit_share 1/6)" grep -q '^mode_after' "$work/$1-report.txt"; then
        fail "$label: the launcher did not report (no More prompt, or the tool did not end)"
        return 1
    fi
    report=$(tr -d '\r' <"$work/$1-report.txt" | tr '\n' ' ')
    mode=$(sed -n 's/.*mode_before \([0-9]*\).*/\1/p' <<<"$report")
    raised=$(sed -n 's/^raised \([0-9]*\) .*/\1/p' <<<"$report")
    case $report in
    "raised $raised delivered 1 status 3221225786 attribute $3 mode_before $mode mode_after $mode " | \
        "raised $raised delivered 1 status 0 attribute $3 mode_before $mode mode_after $mode ")
        [ "$mode" != 0 ] && pass "$label: $report" || fail "$label: the console's input mode was 0 before the run: $report" ;;
    "raised $raised delivered 0 "*)
        if [ "${raised:-0}" -gt 0 ]; then
            not_judged "$label: Wine delivered none of the $raised Ctrl+C events raised to the console's processes (the launcher's own handler saw none), so the tool's handling cannot be told from that: $report"
        else
            fail "$label: the launcher could not raise Ctrl+C: $report"
        fi ;;
    *) fail "$label: the launcher reported: $report (want Ctrl+C raised and delivered, status 3221225786 or Wine's 0, attribute $3, mode_after as mode_before)" ;;
    esac
}

# --- Start --------------------------------------------------------------------------------------

cp "$exe" "$work/Quorbit.exe"
cp "$exe64" "$work/Quorbit64.exe" || exit 1
cp "$tools/hostile_launcher.exe" "$work/launcher.exe" || exit 1
cs_init "$work" "$prefix" "$tools/console_dump.exe" || exit 1
cs_start_display || exit 1
cs_start_keeper || exit 1

# --- Session 1: the pages of an 80x25 window; Page Down, Up, End, Home; ESC ------------------------

if session pager "paging" 'Quorbit.exe /?'; then
    label="first screen (80x25 window)"
    if wait_prompt first.txt 23 "$more_prompt"; then
        screen_first_page "$initial_attribute"
        check_screen "$label" "$work/ipc/first.txt" "22 23" 07 "$initial_attribute"
        cs_picture "$work/help-first-screen.png" ||
            fail "$label: no screenshot of the console window"
    else
        fail "$label: the More prompt did not appear on row 24"
    fi

    key_step Next "Page Down at the More prompt" last
    key_step Up "Up at the End prompt" first
    key_step End "End at the More prompt" last
    key_step Home "Home at the End prompt" first

    label="ESC at the More prompt"
    cs_key Escape
    if finish_session pager "$label"; then
        # The prompt stays, the cursor at the start of its row, and new text takes the console's
        # own colour again.
        screen_first_page 07
        check_screen "$label: screen left behind" "$work/pager-final.txt" "0 23" "$initial_attribute"
    fi
fi

# --- Session 2: standard output redirected to a file -----------------------------------------------

# Only the title bar and the More prompts reach the console (one prompt per row: the cursor moves
# act on the redirected output and do nothing); the file gets lines 1 to 39 and the End prompt.
# Page height is -2 here, so a More prompt follows every odd line: 20 of them.
label="redirected output"
if session redirected "$label" 'Quorbit.exe /? >help.txt'; then
    prompts=0
    for ((k = 1; k <= 20; k++)); do
        wait_prompt prompts.txt "$k" "$more_prompt" "$initial_attribute" || break
        prompts=$k
        cs_key Next
    done
    [ "$prompts" = 20 ] || fail "$label: More prompt $((prompts + 1)) did not appear on row $((prompts + 2))"
    # The End prompt went to the file, unseen; it takes this key as soon as it is reached.
    cs_key Escape
    if finish_session redirected "$label"; then
        # Nothing is cleared, and title and prompts come in the console's own text colour: the
        # colour calls act on the redirected output as well.
        text=$initial_attribute cells=$initial_cells
        set_row 0 "$(printf '%-79s' "${help[0]}")" "$text" 79 "$cells" 1
        for ((k = 1; k <= 20; k++)); do set_row "$k" "$more_prompt" "$text" 22 "$cells" 58; done
        blank_rows 21 24 "$cells"
        check_screen "$label: console" "$work/redirected-final.txt" "0 21" "$text"

        {
            for ((i = 1; i <= 39; i++)); do printf '%s\r\r\n' "${help[$i]}"; done
            printf '%s' "$end_prompt"
        } >"$work/help-want.txt"
        if cmp -s "$work/help.txt" "$work/help-want.txt"; then
            pass "$label: file holds lines 1 to 39 (CR CR LF) and the End prompt"
        else
            fail "$label: file differs from lines 1 to 39 with CR CR LF and the End prompt"
            diff <(od -c "$work/help-want.txt") <(od -c "$work/help.txt") | head -n 20
        fi
    fi
fi

# --- Sessions 3 to 5: a console in the user's own colours (color 1E: yellow on blue) -----------------

# The help draws in its own colours as always; however it ends, new text takes 0x1E again.
user_colours='color 1E'

label="color 1E, ESC at the first More prompt"
if session colour-more "$label" 'Quorbit.exe /?' "$user_colours"; then
    if wait_prompt colour-first.txt 23 "$more_prompt"; then
        screen_first_page 1E
        check_screen "$label: first screen" "$work/ipc/colour-first.txt" "22 23" 07 1E
    fi
    cs_key Escape
    if finish_session colour-more "$label"; then
        screen_first_page 1E
        check_screen "$label: colours left behind" "$work/colour-more-final.txt" "0 23" 1E
    fi
fi

label="color 1E, ESC at the End prompt"
if session colour-end "$label" 'Quorbit.exe /?' "$user_colours"; then
    if wait_prompt colour-end-first.txt 23 "$more_prompt"; then
        key_step Next "$label: Page Down at the More prompt" last
        cs_key Escape
        if finish_session colour-end "$label"; then
            # The cursor one row above the End prompt, just after its text.
            screen_last_page
            check_screen "$label: colours left behind" "$work/colour-end-final.txt" "24 16" 1E
        fi
    else
        fail "$label: the first More prompt did not appear"
    fi
fi

# Ctrl+C at a More prompt. Under Wine, cmd.exe does not live through a Ctrl+C (xdotool's ctrl+c
# or the event: it ends with the tool), so the launcher, a test-only program in the same console,
# stands in for cmd: it starts the tool, raises Ctrl+C with GenerateConsoleCtrlEvent once the More
# prompt shows, takes the event itself, and reports the tool's exit status. Windows gives a process
# that Ctrl+C ends 0xC000013A; Wine 8 gives 0. Wine 8 here does not always run a 32-bit program's
# control handler (it ran in 4 tries of 5 with Quorbit.exe, 5 of 5 with the x86_64 copy), so this
# session runs the x86_64 copy of the same code; the fake console's tests cover the handler itself.
# The launcher's limit is its own share of the test's, which its report arrives within (interrupted).
label="color 1E, Ctrl+C at the More prompt"
if session colour-ctrl-c "$label" \
    "set QUORBIT_LIMIT=$(limit_share 1/7)& launcher.exe ctrl-c colour-ctrl-c-report.txt Quorbit64.exe /?" \
    "$user_colours"; then
    # Read back by the dump server, which lives through the Ctrl+C: the first page and its prompt as
    # they were, and the console's own colour for new text.
    if interrupted colour-ctrl-c "$label" 1E; then
        if cs_dump colour-ctrl-c-after.txt; then
            screen_first_page 1E
            check_screen "$label: colours left behind" "$work/ipc/colour-ctrl-c-after.txt" "22 23" 1E
        else
            fail "$label: no dump after the Ctrl+C"
        fi
    fi
fi

# Ctrl+C at the End prompt of Quorbit /? >help.txt, raised as an event (as Ctrl+Break always is;
# Wine 8 refuses to raise that one): the End prompt reads its key with the input mode at 0 (no echo,
# no line input), and none of the console's colours could be changed, yet the mode must come back.
# The launcher stands in for cmd again, with the x86_64 copy, as above.
label="standard output redirected, Ctrl+C raised at the End prompt"
if session ctrl-c-at-end "$label" 'launcher.exe ctrl-c-at-end ctrl-c-at-end-report.txt ctrl-c-at-end-help.txt Quorbit64.exe /?'; then
    interrupted ctrl-c-at-end "$label" "$initial_attribute"
fi

if [ -f "$work/help-first-screen.png" ]; then
    # A red title bar must be in the picture: wineconsole draws attribute 0x4F on rgb(128,0,0).
    red=$(convert "$work/help-first-screen.png" -fuzz 5% -fill black +opaque 'rgb(128,0,0)' \
        -fill white -opaque 'rgb(128,0,0)' -format '%[fx:round(mean*w*h)]' info:)
    if [ "${red:-0}" -ge 3000 ]; then
        pass "screenshot: title bar visible ($red red pixels)"
        [ -n "$screenshot" ] && cp "$work/help-first-screen.png" "$screenshot"
    else
        fail "screenshot: no red title bar in the picture (${red:-?} red pixels)"
    fi
fi

summary "console"
