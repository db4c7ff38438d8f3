# What the help pager should show in a 25-row console window, and whether a dump shows it: shared
# by the console test and the help benchmark. Sourced after tests/wine_tools/console_session.sh.

more_prompt='-- More (ESC quits) --'
end_prompt='-- End - ESC to Close --'

# help_lines EXE PREFIX WORK: fills help[0..39] with the 40 help lines as the product has them, for
# what matters here is how they are drawn: line 0 from the exe's own bytes, lines 1 to 39 from a run
# with no console, which writes them once to its output (kept in WORK/help-lines.txt).
help=()
help_lines() {
    local exe=$1 prefix=$2 work=$3 title
    title=$(grep -ao ' \{11\}Quorbit v[ -~]*' "$exe" | head -n 1)
    cp "$exe" "$work/lines.exe"
    (cd "$work" && WINEPREFIX=$prefix timeout -k 10 60 wine lines.exe /? </dev/null >help-lines.txt 2>/dev/null)
    mapfile -t help < <(printf '%s\n' "$title"; head -n 39 "$work/help-lines.txt" | sed 's/\r*$//')
    if [ -z "$title" ] || [ "${#help[@]}" != 40 ] || [ "$(sed -n '40p' "$work/help-lines.txt")" != "$end_prompt" ]; then
        echo "could not read the 40 help lines from $exe (title: '$title')"
        cat -A "$work/help-lines.txt" | head -n 45
        return 1
    fi
}

# rle ATTR COUNT ...: run-length attributes as console_dump writes them (runs merged, empty dropped).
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
    printf '%s' "${out% }"
}

pad80() { printf '%-80s' "$1"; }
blank80=$(pad80 '')

# The expected window, filled by the screen_* functions: text and attributes of rows 0 to 24.
want_text=() want_attrs=()
set_row() {  # row, text, attribute runs...
    local row=$1 text=$2
    shift 2
    want_text[$row]=$(pad80 "$text")
    want_attrs[$row]=$(rle "$@")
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
    local pad=$1 i
    set_row 0 "$(printf '%-79s' "${help[0]}")" 4F 79 "$pad" 1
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
    local file=$1 cursor=$2 attribute=$3 cleared=${4:-} row got_text got_attrs height
    screen_faults=()
    cs_load "$file"
    if [ "$(cs_value "$file" window)" != "0 0 79 24" ]; then
        screen_faults+=("window is $(cs_value "$file" window), this test needs wineconsole's 80x25 at the top")
        return 1
    fi
    for ((row = 0; row < 25; row++)); do
        got_text=$(cs_chars "$file" "$row")
        got_attrs=$(cs_attrs "$file" "$row")
        [ "$got_text" = "${want_text[$row]}" ] ||
            screen_faults+=("$(printf 'row %d text\n   got:  |%s|\n   want: |%s|' $((row + 1)) "$got_text" "${want_text[$row]}")")
        [ "$got_attrs" = "${want_attrs[$row]}" ] ||
            screen_faults+=("row $((row + 1)) attributes: got $got_attrs, want ${want_attrs[$row]}")
    done
    [ "$(cs_value "$file" cursor)" = "$cursor" ] || screen_faults+=("cursor at $(cs_value "$file" cursor), want $cursor")
    [ "$(cs_value "$file" attribute)" = "$attribute" ] ||
        screen_faults+=("current attribute $(cs_value "$file" attribute), want $attribute")
    if [ -n "$cleared" ]; then
        height=$(cs_value "$file" size | cut -d' ' -f2)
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
    cs_load "$1"
    [ "$(cs_value "$1" cursor)" = "${#prompt_text} $prompt_row" ] &&
        [ "$(cs_chars "$1" "$prompt_row")" = "$(pad80 "$prompt_text")" ] &&
        [ "$(cs_value "$1" attribute)" = "$prompt_attribute" ]
}
wait_prompt() {  # dump name, row, text[, attribute]
    prompt_row=$2 prompt_text=$3 prompt_attribute=${4:-07}
    cs_wait_screen "$1" 60 at_prompt
}
