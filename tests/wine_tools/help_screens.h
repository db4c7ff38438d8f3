// Test-only: the help as a user must see it (tests/data/help_screen.txt, built into the checker) and the
// console screens that it makes in a window of any size, read back and compared cell by cell.
#ifndef QUORBIT_HELP_SCREENS_H
#define QUORBIT_HELP_SCREENS_H

#include <windows.h>

#include <string>
#include <vector>

// The help as tests/data/help_screen.txt gives it, the title with this build's version.
struct help_text {
    std::vector<std::string> lines;  // 40: the title bar's text, then help lines 1 to 39
    std::string more;                // the More prompt
    std::string end;                 // the End prompt
    std::string fault;               // what is wrong with the data; "" when nothing is
};

const help_text& expected_help();

// What a redirected standard output holds after one pass of the help that ends at the End prompt: help
// lines 1 to 39, each ending in CR CR LF, then the End prompt.
std::string help_as_redirected();

// The page height that the pager works with in a window of this many rows.
int page_height(int window_rows);

// The console's visible window as read back, the cursor relative to it.
struct screen {
    int width;
    int height;
    std::vector<CHAR_INFO> cells;
    int cursor_x;
    int cursor_y;
    WORD attribute;
};

// False when the screen cannot be read; *why (when given) then says which call failed, and how.
bool read_screen(HANDLE console, screen* s, std::string* why = nullptr);
std::string row_text(const screen& s, int y);

// A screen as it should be: each row's text and run-length attributes ("4F:79 1E:41"), the cursor and the
// attribute the console has for new text.
struct expected_screen {
    std::vector<std::string> text;
    std::vector<std::string> attributes;
    int cursor_x;
    int cursor_y;
    WORD attribute;
};

// The first screen of the help in a window of width x height, cleared in `cleared`: the title bar, the first
// page of help lines and the More prompt after them.
expected_screen first_screen(int width, int height, WORD cleared);
// After Page Down at the first More prompt: a screen cleared in 0x07 with the rest of the help and the End
// prompt, or the End prompt alone when the first page held it all.
expected_screen end_screen(int width, int height);

// What differs: up to three rows, then the cursor and the current attribute. "" when nothing does.
std::string screen_difference(const screen& s, const expected_screen& e);

// Polls the screen until the pager waits at the prompt that e ends with: its text on the expected row, the
// cursor just after it, and the attribute it waits with. False when that did not come within the limit or
// the process ended first; s then holds the last screen read.
bool wait_for_prompt(HANDLE console, HANDLE process, const expected_screen& e, DWORD limit, screen* s);

#endif
