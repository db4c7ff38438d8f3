# Reading what console_dump.exe wrote of a console: its values, and each buffer row's characters and
# run-length attributes. Part of tests/lib/console.sh.

# cs_load FILE: reads a dump into arrays once, so that the readers below start no process; a
# caller that reads one dump many times loads it first (cs_dump forgets a dump it overwrites).
CS_LOADED=''
declare -A CS_DUMP_VALUE=()
CS_DUMP_CHARS=() CS_DUMP_ATTRS=()
cs_load() {
    local line rest row key
    CS_DUMP_VALUE=() CS_DUMP_CHARS=() CS_DUMP_ATTRS=()
    while IFS= read -r line; do
        case $line in
        "chars "*)
            rest=${line#chars }
            row=${rest%% *}
            rest=${rest#* |}
            CS_DUMP_CHARS[$row]=${rest%|}
            ;;
        "attrs "*)
            rest=${line#attrs }
            CS_DUMP_ATTRS[${rest%% *}]=${rest#* }
            ;;
        end) CS_DUMP_VALUE[end]=1 ;;
        *" "*)
            key=${line%% *}
            [ -n "${CS_DUMP_VALUE[$key]+set}" ] || CS_DUMP_VALUE[$key]=${line#* }
            ;;
        esac
    done <"$1"
    CS_LOADED=$1
}

# cs_value FILE KEY: the fields after KEY on its line (size, window, cursor, attribute, ...); KEY end is 1
# when the dump is whole.
cs_value() { [ "$1" = "$CS_LOADED" ] || cs_load "$1"; printf '%s\n' "${CS_DUMP_VALUE[$2]:-}"; }

# cs_chars FILE ROW: the cells of buffer row ROW, as dumped (between the bars).
cs_chars() { [ "$1" = "$CS_LOADED" ] || cs_load "$1"; printf '%s\n' "${CS_DUMP_CHARS[$2]:-}"; }

# cs_attrs FILE ROW: the run-length attributes of buffer row ROW, e.g. "4F:79 07:1".
cs_attrs() { [ "$1" = "$CS_LOADED" ] || cs_load "$1"; printf '%s\n' "${CS_DUMP_ATTRS[$2]:-}"; }

# The visible window of a dump, one row per line, for messages.
cs_show() {
    local top bottom row
    cs_load "$1"
    read -r _ top _ bottom <<<"$(cs_value "$1" window)"
    printf '  cursor %s, attribute %s\n' "$(cs_value "$1" cursor)" "$(cs_value "$1" attribute)"
    for ((row = top; row <= bottom; row++)); do
        printf '  %3d %-80s %s\n' "$row" "$(cs_chars "$1" "$row")" "$(cs_attrs "$1" "$row")"
    done
}
