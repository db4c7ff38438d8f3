// The help text and the pager that shows it a window-full at a time.
#include "help.h"

#include "console.h"
#include "console_session.h"
#include "platform.h"

// The build gives the version, so that the title line, the version resource and the release agree.
#ifndef QUORBIT_VERSION
#error "QUORBIT_VERSION comes from the build (CMakeLists.txt)"
#endif

const char usage_hint[] = ": use Quorbit /? for help\n";

const char* const help_lines[1 + help_line_count] = {
    usage_hint,
    "           Quorbit v" QUORBIT_VERSION " (C) 2026 The Quorbit developers",
    "",
    "Batch tool to detect if Windows is 64-bit or not",
    "",
    "Syntax: Quorbit [/v]",
    "",
    "Returns errorlevel 0 (success) if the current version of Windows is 64-bit",
    "otherwise an errorlevel >0 is returned",
    "",
    "Example Use",
    "------------------------------------",
    "@ECHO OFF",
    "REM Test in descending order",
    "Quorbit.exe",
    "IF ERRORLEVEL 1 GOTO win_32",
    "IF ERRORLEVEL 0 GOTO win_64",
    "ECHO Error detecting Windows version",
    "GOTO end",
    "",
    ":win_32",
    "ECHO Windows 32 bit",
    "GOTO end",
    "",
    ":win_64",
    "ECHO Windows 64 bit",
    "GOTO end",
    "",
    ":end",
    "------------------------------------",
    "",
    "Errorlevel returns:",
    "",
    "0   This is verified as Windows 64-bit",
    "1   This is not Windows 64-bit (32 bit or failure to load 64-bit libraries)",
    "",
    "Arguments:",
    "",
    "/V      Verbose mode - text output (default is no text output - silent mode)",
    "",
    "Website:    https://quorbit.example.org/",
};

namespace {

const int key_escape = 27;
const int lead_navigation = 224;
const int key_home = 71;
const int key_up = 72;
const int key_page_up = 73;
const int key_end = 79;
const int key_down = 80;
const int key_page_down = 81;

const short end_prompt_attribute = 0x70;
const short after_end_prompt_attribute = 0x07;

// A two-row window leaves no room for a page; showing one line per page keeps the pager moving
// where a remainder by zero would otherwise be taken.
int current_page_height()
{
    int page_height = console_window_rows() - 2;
    if (page_height > help_line_count)
        page_height = help_line_count;
    if (page_height == 0)
        page_height = 1;
    return page_height;
}

// Every way out of the help: the console gets back the colours and the input mode it had before
// the help.
[[noreturn]] void help_close()
{
    console_put_back_for_good();
    sys::exit_process(0);
}

// After a prompt's line feed this puts the cursor back at the start of the prompt's row.
void cursor_up_one_row()
{
    console_move_cursor(console_cursor_column(), console_cursor_row() - 1);
}

// The second code of a navigation key, or 0 when the key had no navigation code.
int navigation_code(int key)
{
    return key == lead_navigation ? read_key() : 0;
}

// Acts on a key read at a More prompt and answers the new line index (the caller then adds 1).
int after_more_prompt(int key, int line_index, int page_height)
{
    if (key == key_escape)
        help_close();

    switch (navigation_code(key)) {
    case key_home:
        console_clear();
        return -1;
    case key_up:
    case key_page_up:
        console_clear();
        line_index -= 2 * page_height;
        return line_index < -1 ? -1 : line_index;
    case key_end:
        console_clear();
        return help_line_count - 1 - help_line_count % page_height;
    case key_down:
    case key_page_down:
        console_clear();
        return line_index;
    default:
        return line_index;
    }
}

// Acts on a key read at the End prompt and answers the line at which the next pass starts.
// A key that cannot be read (-1) closes the help: with no keyboard nothing else could ever end it.
int after_end_prompt(int key, int line_index, int page_height, int start_line)
{
    if (key == key_escape || key < 0)
        help_close();

    switch (navigation_code(key)) {
    case key_home:
        return 0;
    case key_up:
    case key_page_up:
        return line_index - help_line_count % page_height - page_height;
    default:
        return start_line;
    }
}

void show_line(int line_index, short title_attribute, short body_attribute)
{
    if (line_index == 0) {
        console_set_attribute(title_attribute);
        console_print("%-79s\n", help_line(0));
        console_set_attribute(body_attribute);
    } else {
        sys::print("%s\r\n", help_line(line_index));
    }
}

}  // namespace

void help_show(short title_colour, short body_colour_a, short body_colour_b)
{
    const short title_attribute = (title_colour & 0x80) != 0 ? title_colour : static_cast<short>(title_colour | 0x0F);
    const short body_attribute = static_cast<short>(body_colour_a | body_colour_b);
    int start_line = 0;
    int page_height = 0;

    console_keep_attribute();
    console_keys_as_records();
    console_clear();
    for (;;) {
        int line_index = start_line;
        while (line_index < help_line_count) {
            page_height = current_page_height();
            show_line(line_index, title_attribute, body_attribute);
            if (line_index > 0 && (line_index + 1) % page_height == 0) {
                const int key = prompt_for_key("-- More (ESC quits) --");
                cursor_up_one_row();
                line_index = after_more_prompt(key, line_index, page_height);
            }
            ++line_index;
        }

        console_set_attribute(end_prompt_attribute);
        sys::print("-- End - ESC to Close --");
        console_set_attribute(after_end_prompt_attribute);
        const int key = read_key();
        cursor_up_one_row();
        start_line = after_end_prompt(key, line_index, page_height, start_line);
        console_clear();
    }
}
