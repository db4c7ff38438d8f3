// Test-only: the help as a user must see it, and the console screens that it makes in a window of any size.
#include "help_screens.h"

#include "check_core.h"
#include "embedded_texts.h"
#include "help_screen.h"

#include <cstdio>
#include <cstring>
#include <utility>

#ifndef QUORBIT_VERSION
#error "QUORBIT_VERSION comes from the build (CMakeLists.txt)"
#endif

namespace {

const int help_line_count = 40;
const WORD title_attribute = 0x4F;
const WORD body_attribute = 0x07;
const WORD end_prompt_attribute = 0x70;

help_text parse_help()
{
    const help_screen_data data = parse_help_screen(
        std::string(reinterpret_cast<const char*>(help_screen_text), help_screen_text_size), QUORBIT_VERSION);
    help_text help;
    help.lines = data.lines;
    help.lines.insert(help.lines.begin(), data.title);
    help.more = data.more;
    help.end = data.end;
    help.fault = data.fault;
    if (help.fault.empty() && (data.title.empty() || help.lines.size() != help_line_count || help.more.empty() ||
                               help.end.empty() || data.title.size() > 79))
        help.fault = "the help data holds " + std::to_string(data.lines.size()) +
                     " body lines, want 39, and a title of at most 79 characters and both prompts";
    return help;
}

}  // namespace

const help_text& expected_help()
{
    static const help_text help = parse_help();
    return help;
}

std::string help_as_redirected()
{
    const help_text& help = expected_help();
    std::string bytes;
    for (std::size_t line = 1; line < help.lines.size(); ++line)
        bytes += help.lines[line] + "\r\r\n";
    return bytes + help.end;
}

int page_height(int window_rows)
{
    const int rows = window_rows - 2;
    return rows > help_line_count ? help_line_count : rows;
}

bool read_screen(HANDLE console, screen* s, std::string* why)
{
    std::string unused;
    std::string& failure = why != nullptr ? *why : unused;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console, &info)) {
        failure = system_error("GetConsoleScreenBufferInfo");
        return false;
    }
    s->width = info.srWindow.Right - info.srWindow.Left + 1;
    s->height = info.srWindow.Bottom - info.srWindow.Top + 1;
    // A check reads whole windows: one of hundreds of rows is no window a user reads a help in.
    if (s->width <= 0 || s->height <= 0 || s->width > 500 || s->height > 500) {
        failure = "the console's window is " + std::to_string(s->width) + "x" + std::to_string(s->height) +
                  " (rows " + std::to_string(info.srWindow.Top + 1) + " to " + std::to_string(info.srWindow.Bottom + 1) +
                  " of a buffer of " + std::to_string(info.dwSize.Y) + "): no window of 1 to 500 columns and rows";
        return false;
    }
    s->cells.assign(static_cast<std::size_t>(s->width * s->height), CHAR_INFO());
    const COORD size = {static_cast<SHORT>(s->width), static_cast<SHORT>(s->height)};
    const COORD origin = {0, 0};
    SMALL_RECT region = info.srWindow;
    if (!ReadConsoleOutputA(console, s->cells.data(), size, origin, &region)) {
        failure = system_error("ReadConsoleOutputA");
        return false;
    }
    s->cursor_x = info.dwCursorPosition.X - info.srWindow.Left;
    s->cursor_y = info.dwCursorPosition.Y - info.srWindow.Top;
    s->attribute = info.wAttributes;
    return true;
}

std::string row_text(const screen& s, int y)
{
    std::string text;
    for (int x = 0; x < s.width; ++x)
        text += s.cells[static_cast<std::size_t>(y * s.width + x)].Char.AsciiChar;
    return text;
}

namespace {

// Run-length attributes of a row, "4F:79 1E:1": runs merged, empty ones left out.
std::string runs(const std::vector<std::pair<WORD, int>>& parts)
{
    std::vector<std::pair<WORD, int>> merged;
    for (const auto& part : parts) {
        if (part.second <= 0)
            continue;
        if (!merged.empty() && merged.back().first == part.first)
            merged.back().second += part.second;
        else
            merged.push_back(part);
    }
    std::string text;
    for (const auto& run : merged) {
        char item[16];
        std::snprintf(item, sizeof item, "%s%02X:%d", text.empty() ? "" : " ", run.first, run.second);
        text += item;
    }
    return text;
}

std::string row_attributes(const screen& s, int y)
{
    std::vector<std::pair<WORD, int>> parts;
    for (int x = 0; x < s.width; ++x)
        parts.push_back({s.cells[static_cast<std::size_t>(y * s.width + x)].Attributes, 1});
    return runs(parts);
}

void expect_row(expected_screen* e, int width, const std::string& text, WORD text_attribute, WORD rest)
{
    e->text.push_back(text + std::string(static_cast<std::size_t>(width) - text.size(), ' '));
    e->attributes.push_back(
        runs({{text_attribute, static_cast<int>(text.size())}, {rest, width - static_cast<int>(text.size())}}));
}

}  // namespace

expected_screen page_screen(int width, int height, int from, WORD cleared, pager_place* place)
{
    const help_text& help = expected_help();
    const int page = page_height(height);
    expected_screen e;
    int line = from < 0 ? 0 : from;
    for (; line < help_line_count; ++line) {
        if (line == 0) {
            const std::string title = help.lines[0] + std::string(79 - help.lines[0].size(), ' ');
            e.text.push_back(title + std::string(static_cast<std::size_t>(width) - title.size(), ' '));
            e.attributes.push_back(runs({{title_attribute, 79}, {cleared, width - 79}}));
        } else {
            expect_row(&e, width, help.lines[static_cast<std::size_t>(line)], body_attribute, cleared);
        }
        // A More prompt after every line that ends a page, never after line 0.
        if (line > 0 && page != 0 && (line + 1) % page == 0)
            break;
    }
    place->at_end = line >= help_line_count;
    place->line = line;
    e.cursor_y = static_cast<int>(e.text.size());
    if (place->at_end)
        expect_row(&e, width, help.end, end_prompt_attribute, cleared);
    else
        expect_row(&e, width, help.more, body_attribute, cleared);
    while (static_cast<int>(e.text.size()) < height)
        expect_row(&e, width, "", cleared, cleared);
    e.cursor_x = static_cast<int>((place->at_end ? help.end : help.more).size());
    e.attribute = body_attribute;
    return e;
}

expected_screen first_screen(int width, int height, WORD cleared)
{
    pager_place place = {false, 0, 0};
    return page_screen(width, height, 0, cleared, &place);
}

expected_screen end_screen(int width, int height)
{
    pager_place place = {false, 0, 0};
    return page_screen(width, height, page_height(height), body_attribute, &place);
}

int line_after(navigation key, int window_rows, pager_place* place)
{
    const int page = page_height(window_rows);
    const int last_page = help_line_count - (page != 0 ? help_line_count % page : 0);
    if (place->at_end) {
        if (key == navigation::home)
            place->start_line = 0;
        else if (key == navigation::up || key == navigation::page_up)
            place->start_line = last_page - page;
        return place->start_line;
    }
    switch (key) {
    case navigation::home:
        return 0;
    case navigation::up:
    case navigation::page_up:
        return place->line + 1 - 2 * page < 0 ? 0 : place->line + 1 - 2 * page;
    case navigation::end:
        return last_page;
    case navigation::down:
    case navigation::page_down:
        break;
    }
    return place->line + 1;
}

pager_place place_after_ordinary_key(const pager_place& at, int window_rows)
{
    const int page = page_height(window_rows);
    pager_place next = at;
    next.line = at.line + 1;
    while (next.line < help_line_count && !(next.line > 0 && page != 0 && (next.line + 1) % page == 0))
        ++next.line;
    next.at_end = next.line >= help_line_count;
    return next;
}

std::string screen_difference(const screen& s, const expected_screen& e)
{
    if (s.height != static_cast<int>(e.text.size()) || s.width != static_cast<int>(e.text[0].size()))
        return "the window is " + std::to_string(s.width) + "x" + std::to_string(s.height) + ", want " +
               std::to_string(e.text[0].size()) + "x" + std::to_string(e.text.size());
    std::string failure;
    int rows = 0;
    for (int y = 0; y < s.height && rows < 3; ++y) {
        const std::string text = row_text(s, y);
        const std::string attributes = row_attributes(s, y);
        std::string row;
        if (text != e.text[static_cast<std::size_t>(y)])
            row = "text " + quoted(trimmed(text)) + ", want " + quoted(trimmed(e.text[static_cast<std::size_t>(y)]));
        if (attributes != e.attributes[static_cast<std::size_t>(y)])
            row += std::string(row.empty() ? "" : ", ") + "attributes " + attributes + ", want " +
                   e.attributes[static_cast<std::size_t>(y)];
        if (!row.empty()) {
            failure = joined(failure, "row " + std::to_string(y + 1) + " " + row);
            ++rows;
        }
    }
    char item[96];
    if (s.cursor_x != e.cursor_x || s.cursor_y != e.cursor_y) {
        std::snprintf(item, sizeof item, "cursor at column %d row %d, want column %d row %d", s.cursor_x + 1,
                      s.cursor_y + 1, e.cursor_x + 1, e.cursor_y + 1);
        failure = joined(failure, item);
    }
    if (s.attribute != e.attribute) {
        std::snprintf(item, sizeof item, "current attribute %02X, want %02X", s.attribute, e.attribute);
        failure = joined(failure, item);
    }
    return failure;
}

namespace {

const char mark = '*';

// Whether the pager waits at the prompt that e ends with: its text on the expected row, the cursor just after it,
// and the attribute it waits with.
bool prompt_stands(const screen& s, const expected_screen& e)
{
    return s.height == static_cast<int>(e.text.size()) && s.cursor_x == e.cursor_x && s.cursor_y == e.cursor_y &&
           s.attribute == e.attribute &&
           row_text(s, e.cursor_y)
                   .compare(0, static_cast<std::size_t>(e.cursor_x), e.text[static_cast<std::size_t>(e.cursor_y)], 0,
                            static_cast<std::size_t>(e.cursor_x)) == 0;
}

bool marked(const screen& s)
{
    return !s.cells.empty() && s.cells.back().Char.AsciiChar == mark;
}

bool wait_for(HANDLE console, HANDLE process, const expected_screen& e, DWORD limit, screen* s, bool redrawn)
{
    const ULONGLONG started = now_ms();
    for (;;) {
        if (read_screen(console, s) && prompt_stands(*s, e) && !(redrawn && marked(*s)))
            return true;
        if (since(started) >= limit || wait_polling(process, 20))
            return false;
    }
}

}  // namespace

bool wait_for_prompt(HANDLE console, HANDLE process, const expected_screen& e, DWORD limit, screen* s)
{
    return wait_for(console, process, e, limit, s, false);
}

void put_mark(HANDLE console)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console, &info))
        return;
    const COORD corner = {info.srWindow.Right, info.srWindow.Bottom};
    DWORD written = 0;
    WriteConsoleOutputCharacterA(console, &mark, 1, corner, &written);
}

bool wait_for_redraw(HANDLE console, HANDLE process, const expected_screen& e, DWORD limit, screen* s)
{
    return wait_for(console, process, e, limit, s, true);
}
