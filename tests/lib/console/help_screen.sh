# What the help pager should show in a 25-row console window, and whether a dump shows it: shared by the
# console test and the help benchmark. Part of tests/lib/console.sh's users; sourced after it.
#
# The help itself is tests/data/help_screen.txt, the one description of it that the tests keep (the unit
# tests hold the product's table to it, and quorbit_check.exe computes its screens from it too).

# help_lines VERSION_FILE: fills help[0..39] with the 40 help lines, the title's {version} replaced by the
# build's version (VERSION_FILE: the build's version.txt), and more_prompt and end_prompt.
help=() more_prompt='' end_prompt=''
help_lines() {
    local data version key text
    data=$(dirname "${BASH_SOURCE[0]}")/../../data/help_screen.txt
    version=$(tr -d '\r\n' <"$1") || return 1
    help=()
    while IFS='|' read -r key text; do
        case $key in
        title) help=("${text//\{version\}/$version}" "${help[@]}") ;;
        line) help+=("$text") ;;
        more) more_prompt=$text ;;
        end) end_prompt=$text ;;
        esac
    done < <(grep -v '^#' "$data")
    if [ -z "$version" ] || [ "${#help[@]}" != 40 ] || [ -z "$more_prompt" ] || [ -z "$end_prompt" ]; then
        echo "could not read the 40 help lines and both prompts from $data with version '$version' ($1)"
        return 1
    fi
}

# These run for every dump while a screen is awaited, so they start no process: a check that forked for
# each row cost seconds of processor time per screen on a loaded machine.

# rle ATTR COUNT ...: sets rle_out to the run-length attributes as console_dump writes them (runs merged,
# empty dropped).
rle_out=''
rle() {
    local out='' last='' n=0
    while [ $# -ge 2 ]; do
        if [ "$2" -gt 0 ]; then
            if [ "$1" = "$last" ]; then
                n=$((n + $2))
            else
                [ -n "$last" ] && out+="$last:$n "
                last=$1 n=$2
            fi
        fi
        shift 2
    done
    [ -n "$last" ] && out+="$last:$n"
    rle_out=${out% }
}

printf -v blank80 '%-80s' ''

# The expected window, filled by the screen_* functions: text and attributes of rows 0 to 24.
want_text=() want_attrs=()
set_row() {  # row, text, attribute runs...
    local row=$1 text=$2
    shift 2
    printf -v "want_text[$row]" '%-80s' "$text"
    rle "$@"
    want_attrs[$row]=$rle_out
}
# A row of text in attribute 0x07 on a row cleared to attribute $3.
body_row() { set_row "$1" "$2" 07 "${#2}" "$3" $((80 - ${#2})); }
blank_rows() {  # from, to, attribute
    local r
    for ((r = $1; r <= $2; r++)); do set_row "$r" '' "$3" 80; done
}

# The first page of a 25-row window: the title bar in 0x4F (79 columns; the 80th keeps the
# attribute of the clear), lines 1 to 22 in 0x07, the More prompt on row 24 (0-based 23).
screen_first_page() {  # attribute of the clear
    local pad=$1 i title
    printf -v title '%-79s' "${help[0]}"
    set_row 0 "$title" 4F 79 "$pad" 1
    for ((i = 1; i <= 22; i++)); do body_row "$i" "${help[$i]}" "$pad"; done
    body_row 23 "$more_prompt" "$pad"
    blank_rows 24 24 "$pad"
}

# After Page Down: a cleared screen (in 0x07, the attribute the pager left) with lines 23 to 39
# and the End prompt in 0x70.
screen_last_page() {
    local i
    for ((i = 23; i <= 39; i++)); do body_row $((i - 23)) "${help[$i]}" 07; done
    set_row 17 "$end_prompt" 70 24 07 56
    blank_rows 18 24 07
}

# screen_matches DUMP CURSOR ATTRIBUTE [CLEARED_TO]: the dumped window against want_*; with
# CLEARED_TO, every buffer row below the window must be blank in that attribute as well. False when
# anything differs, each difference then a message in screen_faults.
screen_faults=()
screen_matches() {
    local file=$1 cursor=$2 attribute=$3 cleared=${4:-} row got_text got_attrs height fault
    screen_faults=()
    cs_load "$file"
    # A dump that console_dump.exe could not finish (a read of the console failed, or handed over less than
    # asked) says nothing of the colours or the text: say that, not that they are wrong.
    if [ -z "${CS_DUMP_VALUE[end]+set}" ] || [ -z "${CS_DUMP_VALUE[attribute]:-}" ]; then
        screen_faults+=("no whole dump of the console to read back in $file (console_dump.exe could not read it all)")
        return 1
    fi
    if [ "${CS_DUMP_VALUE[window]:-}" != "0 0 79 24" ]; then
        screen_faults+=("window is ${CS_DUMP_VALUE[window]:-}, this test needs wineconsole's 80x25 at the top")
        return 1
    fi
    for ((row = 0; row < 25; row++)); do
        got_text=${CS_DUMP_CHARS[$row]:-} got_attrs=${CS_DUMP_ATTRS[$row]:-}
        if [ "$got_text" != "${want_text[$row]}" ]; then
            printf -v fault 'row %d text\n   got:  |%s|\n   want: |%s|' $((row + 1)) "$got_text" "${want_text[$row]}"
            screen_faults+=("$fault")
        fi
        [ "$got_attrs" = "${want_attrs[$row]}" ] ||
            screen_faults+=("row $((row + 1)) attributes: got $got_attrs, want ${want_attrs[$row]}")
    done
    [ "${CS_DUMP_VALUE[cursor]:-}" = "$cursor" ] || screen_faults+=("cursor at ${CS_DUMP_VALUE[cursor]:-}, want $cursor")
    [ "${CS_DUMP_VALUE[attribute]:-}" = "$attribute" ] ||
        screen_faults+=("current attribute ${CS_DUMP_VALUE[attribute]:-}, want $attribute")
    if [ -n "$cleared" ]; then
        read -r _ height <<<"${CS_DUMP_VALUE[size]:-0 0}"
        for ((row = 25; row < height; row++)); do
            if [ "${CS_DUMP_CHARS[$row]:-}" != "$blank80" ] || [ "${CS_DUMP_ATTRS[$row]:-}" != "$cleared:80" ]; then
                screen_faults+=("buffer row $((row + 1)), below the window, not cleared to $cleared")
                break
            fi
        done
    fi
    [ ${#screen_faults[@]} = 0 ]
}

# at_prompt DUMP: the pager sits at a prompt: prompt text at the row, cursor just after it, and the
# attribute it waits with (after the End prompt it sets 0x07 again before it reads the key).
prompt_row='' prompt_text='' prompt_attribute=''
at_prompt() {
    local want
    cs_load "$1"
    printf -v want '%-80s' "$prompt_text"
    [ "${CS_DUMP_VALUE[cursor]:-}" = "${#prompt_text} $prompt_row" ] &&
        [ "${CS_DUMP_CHARS[$prompt_row]:-}" = "$want" ] &&
        [ "${CS_DUMP_VALUE[attribute]:-}" = "$prompt_attribute" ]
}
wait_prompt() {  # dump name, row, text[, attribute]
    prompt_row=$2 prompt_text=$3 prompt_attribute=${4:-07}
    cs_wait_screen "$1" "$(limit_share 1/11)" at_prompt
}
