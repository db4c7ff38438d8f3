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

// Where the pager waits: at a More prompt after help line `line`, or at the End prompt; and the line that its
// passes start at, which only keys at the End prompt move.
struct pager_place {
    bool at_end;
    int line;
    int start_line;
};

// The screen that the pager shows from help line `from` on, in a window of width x height cleared in `cleared`, up
// to the prompt that follows (the next More prompt, or the End prompt), and where it then waits (*place's
// start_line is left as it was).
expected_screen page_screen(int width, int height, int from, WORD cleared, pager_place* place);
// The first screen of the help in a window of width x height, cleared in `cleared`: the title bar, the first
// page of help lines and the More prompt after them.
expected_screen first_screen(int width, int height, WORD cleared);
// After Page Down at the first More prompt: a screen cleared in 0x07 with the rest of the help and the End
// prompt, or the End prompt alone when the first page held it all.
expected_screen end_screen(int width, int height);

// The navigation keys of the dedicated block, as the pager acts on them.
enum class navigation { home, up, page_up, end, down, page_down };
// The help line that the cleared screen after the key starts with, by the pager's rules for a window of this many
// rows; a key at the End prompt moves place->start_line as the pager does.
int line_after(navigation key, int window_rows, pager_place* place);
// Where the pager waits after an ordinary key (one that it does not act on) at a More prompt: it goes on, without
// clearing, to its next prompt.
pager_place place_after_ordinary_key(const pager_place& at, int window_rows);

// What differs: up to three rows, then the cursor and the current attribute. "" when nothing does.
std::string screen_difference(const screen& s, const expected_screen& e);

// Polls the screen until the pager waits at the prompt that e ends with: its text on the expected row, the
// cursor just after it, and the attribute it waits with. False when that did not come within the limit or
// the process ended first; s then holds the last screen read.
bool wait_for_prompt(HANDLE console, HANDLE process, const expected_screen& e, DWORD limit, screen* s);
// Writes a mark into the window's bottom right cell, which every screen of the help leaves blank, so that a screen
// drawn again after it can be told from one left as it was, even where the two look alike.
void put_mark(HANDLE console);
// As wait_for_prompt, and the screen drawn again since put_mark: the mark is gone.
bool wait_for_redraw(HANDLE console, HANDLE process, const expected_screen& e, DWORD limit, screen* s);

#endif
