// Test-only: quorbit_check.exe's console group: Quorbit.exe in a console of the checker's own, as the user sees it.
#include "console_checks.h"

#include "check_core.h"
#include "help_screens.h"
#include "launch.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const WORD user_colours = 0x1E;                // yellow on blue, as "color 1E" sets: not the help's own 0x07
const DWORD interrupted = 0xC000013A;          // STATUS_CONTROL_C_EXIT: what Windows gives an interrupted program
const DWORD virtual_terminal_input = 0x0200;  // ENABLE_VIRTUAL_TERMINAL_INPUT, which older headers lack
// Windows' own console host, as the default-terminal settings name it (microsoft/terminal, DelegationConfig):
// with it in both values, a new console stays conhost's on Windows 11 instead of going to Windows Terminal.
const char* const conhost_clsid = "{B23D10C0-E52E-411E-9D5B-C09FDF709C7D}";
const char* const delegation_key = "Console\\%%Startup";
const char* const delegation_values[] = {"DelegationConsole", "DelegationTerminal"};

enum check_index {
    verbose_line,
    verbose_square,
    eleven_arguments,
    first_screen_shown,
    page_down,
    esc_status,
    after_esc,
    ctrl_c_status,
    after_ctrl_c,
    vt_pages,
    vt_mode,
    ctrl_c_key,
    end_home,
    more_home,
    more_page_up,
    more_down,
    end_page_up,
    more_end,
    end_down,
    keys_esc,
    check_count
};

const check_info checks[check_count] = {
    {"console.verbose-line", "Quorbit.exe /v, the line as the console shows a C runtime's output of it",
     "status errors screen", true, {{"runs", "/v"}}, {}, false},
    {"console.verbose-square", "Quorbit.exe /v, its byte 0xFE as the console's output code page shows it",
     "status errors screen", true, {{"runs", "/v"}}, {"square"}, false},
    {"console.eleven-arguments", "Quorbit.exe with eleven arguments, the message alone on the screen",
     "status errors screen", true, {{"runs", "a b c d e f g h i j k"}}, {}, false},
    {"console.help-first-screen", "Quorbit.exe /?, first screen: title bar, help lines, More prompt", "screen", true,
     {{"runs", "/?"}, {"shows-from-line", "0"}}, {}, false},
    {"console.help-page-down", "Page Down to the rest of the help and the End prompt", "screen", true, {{"runs", "/?"}},
     {}, false},
    {"console.help-esc-status", "ESC at the End prompt ends it with status 0", "status errors", true, {{"runs", "/?"}},
     {}, false},
    {"console.help-esc-state", "after ESC, the console as it was before the help", "console-state", true,
     {{"runs", "/?"}}, {}, false},
    // The input mode that the More prompt waits in is the console's state too: Ctrl+C goes in by it.
    {"console.ctrl-c-status", "Ctrl+C at the More prompt ends the help with the status of an interrupted program",
     "status errors console-state", true, {{"runs", "/?"}}, {"interrupted-status"}, false},
    {"console.ctrl-c-state", "after Ctrl+C, the console as it was before the help", "console-state", true,
     {{"runs", "/?"}}, {"interrupted-status"}, false},
    {"console.vt-page-down",
     "with virtual-terminal input on, Page Down as the console gives it in the More prompt's input mode pages the help",
     "screen", true, {{"runs", "/?"}}, {}, false},
    {"console.vt-esc-mode",
     "with virtual-terminal input on, ESC ends the help with the caller's mode, that flag included",
     "status errors console-state", true, {{"runs", "/?"}}, {}, false},
    // The keys of the dedicated navigation block at each prompt, as key records with ENHANCED_KEY, all in one run of
    // the help, in a console whose caller turned processed input off.
    {"console.ctrl-c-key",
     "with processed input off in the caller's console, Ctrl+C at the More prompt is a key like any other: the help "
     "goes on to its next prompt",
     "screen", true, {{"runs", "/?"}}, {}, false},
    {"console.end-home", "Home at the End prompt: the first page again", "screen", true, {{"runs", "/?"}}, {}, false},
    {"console.more-home", "Home at the More prompt: the first page, drawn again", "screen", true, {{"runs", "/?"}}, {},
     false},
    {"console.more-page-up", "Page Up at the first More prompt: the first page, drawn again", "screen", true,
     {{"runs", "/?"}}, {}, false},
    {"console.more-down", "Down at the More prompt: the next page", "screen", true, {{"runs", "/?"}}, {}, false},
    {"console.end-page-up", "Page Up at the End prompt: the pass from the last full page's start", "screen", true,
     {{"runs", "/?"}}, {}, false},
    {"console.more-end", "End at the More prompt: the last page", "screen", true, {{"runs", "/?"}}, {}, false},
    {"console.end-down", "Down at the End prompt: the pass again from where the last began", "screen", true,
     {{"runs", "/?"}}, {}, false},
    {"console.keys-esc", "after those keys, ESC at the More prompt ends it with status 0 and the console as it was, "
                         "processed input off included",
     "status errors console-state", true, {{"runs", "/?"}}, {}, false},
};

void check(check_index which, const finding& found, DWORD ms, const std::string& note)
{
    report(checks[which], found, ms, which);
    note_last(note);
}

// What failed, and whether a wait that the whole check's deadline shortened is why.
finding found(const std::string& failure, bool deadline_cut = false)
{
    finding f;
    f.failure = failure;
    f.deadline_cut = deadline_cut;
    return f;
}

void check(check_index which, const std::string& failure, DWORD ms, const std::string& note)
{
    check(which, found(failure), ms, note);
}

void fail_all(check_index from, check_index to, const finding& why, const std::string& note)
{
    for (int which = from; which <= to; ++which)
        check(static_cast<check_index>(which), why, 0, note);
}

void fail_all(check_index from, check_index to, const std::string& why, const std::string& note)
{
    fail_all(from, to, found(why), note);
}

// The whole check's time ran out before the checks could start.
finding not_started()
{
    return found(not_reached(), true);
}

std::string hex_value(unsigned long value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*lX", digits, value);
    return text;
}

// --- The console's state: what the user had before the tool started --------------------------------

struct console_state {
    DWORD input_mode;
    DWORD output_mode;
    WORD attribute;
    UINT input_cp;
    UINT output_cp;
};

struct own_console {
    HANDLE in;
    HANDLE out;
    int width;  // the window's
    int height;
    console_state defaults;  // as the console came
    std::string note;        // its geometry and host, for every check that runs in it
};

std::string read_state(const own_console& c, console_state* s)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleMode(c.in, &s->input_mode))
        return system_error("GetConsoleMode on CONIN$");
    if (!GetConsoleMode(c.out, &s->output_mode))
        return system_error("GetConsoleMode on CONOUT$");
    if (!GetConsoleScreenBufferInfo(c.out, &info))
        return system_error("GetConsoleScreenBufferInfo");
    s->attribute = info.wAttributes;
    s->input_cp = GetConsoleCP();
    s->output_cp = GetConsoleOutputCP();
    return "";
}

std::string state_difference(const console_state& got, const console_state& want)
{
    std::string failure;
    if (got.input_mode != want.input_mode)
        failure = joined(failure, "input mode " + hex_value(got.input_mode, 1) + ", want " + hex_value(want.input_mode, 1));
    if (got.output_mode != want.output_mode)
        failure = joined(failure, "output mode " + hex_value(got.output_mode, 1) + ", want " +
                                      hex_value(want.output_mode, 1));
    if (got.attribute != want.attribute)
        failure = joined(failure, "text attribute " + hex_value(got.attribute, 2) + ", want " +
                                      hex_value(want.attribute, 2));
    if (got.input_cp != want.input_cp)
        failure = joined(failure, "input code page " + std::to_string(got.input_cp) + ", want " +
                                      std::to_string(want.input_cp));
    if (got.output_cp != want.output_cp)
        failure = joined(failure, "output code page " + std::to_string(got.output_cp) + ", want " +
                                      std::to_string(want.output_cp));
    return failure;
}

std::string after_state(const own_console& c, const console_state& before)
{
    console_state after;
    const std::string trouble = read_state(c, &after);
    return trouble.empty() ? state_difference(after, before) : trouble;
}

// --- A console of this process's own, and conhost's ---------------------------------------------------

// The default-terminal settings as they were, to be put back once the console exists.
struct saved_delegation {
    bool opened;
    bool key_created;
    bool had[2];
    DWORD type[2];
    std::string data[2];
};

saved_delegation hand_new_consoles_to_conhost()
{
    saved_delegation saved;
    std::memset(&saved.had, 0, sizeof saved.had);
    HKEY key = nullptr;
    DWORD disposition = 0;
    saved.opened = RegCreateKeyExA(HKEY_CURRENT_USER, delegation_key, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                   nullptr, &key, &disposition) == ERROR_SUCCESS;
    saved.key_created = saved.opened && disposition == REG_CREATED_NEW_KEY;
    if (!saved.opened)
        return saved;
    for (int i = 0; i < 2; ++i) {
        char data[512];
        DWORD size = sizeof data;
        saved.had[i] = RegQueryValueExA(key, delegation_values[i], nullptr, &saved.type[i],
                                        reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS;
        if (saved.had[i])
            saved.data[i].assign(data, size);
        RegSetValueExA(key, delegation_values[i], 0, REG_SZ, reinterpret_cast<const BYTE*>(conhost_clsid),
                       static_cast<DWORD>(std::strlen(conhost_clsid) + 1));
    }
    RegCloseKey(key);
    return saved;
}

void put_back(const saved_delegation& saved)
{
    HKEY key = nullptr;
    if (!saved.opened || RegOpenKeyExA(HKEY_CURRENT_USER, delegation_key, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return;
    for (int i = 0; i < 2; ++i) {
        if (saved.had[i])
            RegSetValueExA(key, delegation_values[i], 0, saved.type[i],
                           reinterpret_cast<const BYTE*>(saved.data[i].data()), static_cast<DWORD>(saved.data[i].size()));
        else
            RegDeleteValueA(key, delegation_values[i]);
    }
    RegCloseKey(key);
    if (saved.key_created)
        RegDeleteKeyA(HKEY_CURRENT_USER, delegation_key);
}

// Which host shows the console, told by its window's class. "" when that is conhost (Windows' or Wine's).
std::string console_host(std::string* not_conhost)
{
    HWND window = GetConsoleWindow();
    if (window == nullptr) {
        *not_conhost = "the console has no window, so no host can be told";
        return "no window";
    }
    char name[128] = "";
    GetClassNameA(window, name, sizeof name);
    const std::string class_name = name;
    if (class_name == "ConsoleWindowClass")
        return "conhost (window class ConsoleWindowClass)";
    if (class_name == "WineConsoleClass")
        return "Wine's conhost (window class WineConsoleClass)";
    // Windows Terminal and other default terminals show a console through a pseudoconsole, whose window is
    // PseudoConsoleWindow.
    *not_conhost = "the console went to another host (window class " + class_name + "), not conhost";
    return "window class " + class_name;
}

bool same_geometry(const CONSOLE_SCREEN_BUFFER_INFO& a, const CONSOLE_SCREEN_BUFFER_INFO& b)
{
    return a.dwSize.X == b.dwSize.X && a.dwSize.Y == b.dwSize.Y && a.srWindow.Left == b.srWindow.Left &&
           a.srWindow.Top == b.srWindow.Top && a.srWindow.Right == b.srWindow.Right &&
           a.srWindow.Bottom == b.srWindow.Bottom;
}

// The console is made by AllocConsole in this process, which then holds it: no console of another process
// to attach to while it is still being made. It is taken as ready once its handles open and two reads of its
// geometry, a poll apart, agree; every failure says the call that failed, with that call's own error.
std::string make_console(own_console* c, std::string* not_conhost, bool* cut)
{
    const saved_delegation saved = hand_new_consoles_to_conhost();
    FreeConsole();
    const ULONGLONG started = now_ms();
    const bool made = AllocConsole() != 0;
    const std::string alloc_failure = made ? "" : system_error("AllocConsole");
    const DWORD alloc_ms = since(started);
    put_back(saved);
    if (!made)
        return alloc_failure;
    const std::string host = console_host(not_conhost);
    c->out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    if (c->out == INVALID_HANDLE_VALUE)
        return system_error("open CONOUT$ of the console AllocConsole made");
    c->in = open_console_input();
    if (c->in == INVALID_HANDLE_VALUE)
        return system_error("open CONIN$ of the console AllocConsole made");
    const DWORD limit = limit_for(run_limit());
    CONSOLE_SCREEN_BUFFER_INFO info;
    CONSOLE_SCREEN_BUFFER_INFO last;
    std::memset(&last, 0, sizeof last);
    bool have_last = false;
    for (;;) {
        std::string failure;
        if (!GetConsoleScreenBufferInfo(c->out, &info)) {
            failure = system_error("GetConsoleScreenBufferInfo");
            have_last = false;
        } else if (info.srWindow.Right < info.srWindow.Left || info.srWindow.Bottom < info.srWindow.Top ||
                   info.srWindow.Right >= info.dwSize.X || info.srWindow.Bottom >= info.dwSize.Y) {
            failure = "its window lies outside its buffer";
            have_last = false;
        } else if (have_last && same_geometry(info, last)) {
            break;
        } else {
            failure = "its geometry was still changing";
            last = info;
            have_last = true;
        }
        if (since(started) >= limit) {
            *cut = shortened(limit, run_limit());
            return "the console that AllocConsole made was not ready " + within(limit, run_limit()) + ": " + failure;
        }
        wait_polling(GetCurrentProcess(), 50);
    }
    c->width = info.srWindow.Right - info.srWindow.Left + 1;
    c->height = info.srWindow.Bottom - info.srWindow.Top + 1;
    c->note = "in a " + std::to_string(c->width) + "x" + std::to_string(c->height) + " window over a " +
              std::to_string(info.dwSize.X) + "x" + std::to_string(info.dwSize.Y) + " buffer; host " + host +
              "; AllocConsole " + std::to_string(alloc_ms) + " ms, ready after " + std::to_string(since(started)) +
              " ms";
    return read_state(*c, &c->defaults);
}

// Before each run: the console as the user left it, in the user's colours, its window at the top of a buffer
// that is blank as far as the runs write. The runs write near the top only, so only the rows down to the
// lowest that the window or the cursor reached are blanked: a buffer of 9001 rows costs its console host time.
std::string reset_console(const own_console& c, DWORD input_mode)
{
    FlushConsoleInputBuffer(c.in);
    if (!SetConsoleMode(c.in, input_mode))
        return system_error(("SetConsoleMode " + hex_value(input_mode, 1) + " on CONIN$").c_str());
    SetConsoleMode(c.out, c.defaults.output_mode);
    if (GetConsoleCP() != c.defaults.input_cp)
        SetConsoleCP(c.defaults.input_cp);
    if (GetConsoleOutputCP() != c.defaults.output_cp)
        SetConsoleOutputCP(c.defaults.output_cp);
    SetConsoleTextAttribute(c.out, user_colours);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(c.out, &info))
        return system_error("GetConsoleScreenBufferInfo");
    const SHORT lowest = info.srWindow.Bottom > info.dwCursorPosition.Y ? info.srWindow.Bottom : info.dwCursorPosition.Y;
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(lowest + 1);
    const COORD home = {0, 0};
    DWORD written = 0;
    FillConsoleOutputCharacterA(c.out, ' ', cells, home, &written);
    FillConsoleOutputAttribute(c.out, user_colours, cells, home, &written);
    SetConsoleCursorPosition(c.out, home);
    const SMALL_RECT top = {0, 0, static_cast<SHORT>(c.width - 1), static_cast<SHORT>(c.height - 1)};
    SetConsoleWindowInfo(c.out, TRUE, &top);
    return "";
}

// --- Runs of Quorbit.exe in that console ----------------------------------------------------------------

struct console_run {
    job_process run;
    std::string errors_file;
    bool running;
    bool cut;  // a wait for it ran out because the whole check's deadline had shortened it
};

// Quorbit.exe ARGUMENTS in this process's console: its standard input and output the console, its standard
// error a file of its own. The console's handles are inheritable only while it starts, so that the batch
// files' cmd.exes, started meanwhile, never hold them.
std::string start_in_console(const console_setting& s, const own_console& c, const std::string& arguments,
                             const std::string& name, console_run* r)
{
    r->running = false;
    r->cut = false;
    r->errors_file = s.work + "console-" + name + "-err.txt";
    HANDLE errors = inheritable_file(r->errors_file.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    if (errors == INVALID_HANDLE_VALUE)
        return system_error(("create " + r->errors_file).c_str());
    SetHandleInformation(c.in, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(c.out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    const std_handles handles = {c.in, c.out, errors};
    std::string why;
    r->running = start_in_job("\"" + s.work + "Quorbit.exe\" " + arguments, 0, &handles, nullptr, s.work.c_str(),
                              &r->run, &why);
    SetHandleInformation(c.in, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(c.out, HANDLE_FLAG_INHERIT, 0);
    CloseHandle(errors);
    return r->running ? "" : "start Quorbit.exe " + arguments + " in the console: " + why;
}

// Waits for the run to end, within its limit, and takes its status; "" when it ended.
std::string wait_for_end(console_run* r, DWORD* status)
{
    const DWORD limit = limit_for(run_limit());
    const bool ended = wait_polling(r->run.process.hProcess, limit) && GetExitCodeProcess(r->run.process.hProcess, status);
    if (ended)
        note_run(since(r->run.started_ms));
    release(&r->run);
    r->running = false;
    r->cut = r->cut || (!ended && shortened(limit, run_limit()));
    return ended ? "" : cut_short(limit, run_limit());
}

void end_run(console_run* r)
{
    if (r->running)
        release(&r->run);
    r->running = false;
}

// What the run wrote to standard error, as a failure; "" when it wrote nothing.
std::string errors_written(const console_run& r)
{
    std::string bytes;
    if (!read_bytes(r.errors_file, &bytes))
        return "its standard error file " + r.errors_file + " could not be read";
    return bytes.empty() ? "" : "standard error: " + quoted(bytes);
}

std::string status_failure(DWORD status, DWORD want)
{
    return status == want ? "" : "status 0x" + hex_value(status, 1) + " (" + std::to_string(status) + "), want 0x" +
                                     hex_value(want, 1);
}

// --- One line in the console, read back as cells ------------------------------------------------------

std::string shown(const std::wstring& text)
{
    std::string out;
    for (const wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char code[16];
            std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(c));
            out += code;
        }
    }
    return "\"" + out + "\"";
}

// The window as characters (as the console keeps them, in Unicode) and attributes, compared with one line of
// text in the user's colours on an otherwise blank window, and the cursor at the start of the next row.
std::string one_line_failure(const own_console& c, const std::wstring& line)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(c.out, &info))
        return system_error("GetConsoleScreenBufferInfo");
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    const int height = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (width != c.width || height != c.height)
        return "the window is " + std::to_string(width) + "x" + std::to_string(height) + ", want " +
               std::to_string(c.width) + "x" + std::to_string(c.height);
    std::vector<CHAR_INFO> cells(static_cast<std::size_t>(width * height));
    const COORD size = {static_cast<SHORT>(width), static_cast<SHORT>(height)};
    const COORD origin = {0, 0};
    SMALL_RECT region = info.srWindow;
    if (!ReadConsoleOutputW(c.out, cells.data(), size, origin, &region))
        return system_error("ReadConsoleOutputW");
    std::string failure;
    int rows = 0;
    for (int y = 0; y < height && rows < 3; ++y) {
        std::wstring text;
        std::string colours;
        for (int x = 0; x < width; ++x) {
            const CHAR_INFO& cell = cells[static_cast<std::size_t>(y * width + x)];
            text += static_cast<wchar_t>(cell.Char.UnicodeChar);
            if (cell.Attributes != user_colours && colours.empty())
                colours = "attribute " + hex_value(cell.Attributes, 2) + " at column " + std::to_string(x + 1) +
                          ", want " + hex_value(user_colours, 2) + " throughout";
        }
        std::wstring want = y == 0 ? line : L"";
        want.resize(static_cast<std::size_t>(width), L' ');
        std::string row;
        if (text != want) {
            std::wstring got = text;
            got.erase(got.find_last_not_of(L' ') == std::wstring::npos ? 0 : got.find_last_not_of(L' ') + 1);
            want.erase(want.find_last_not_of(L' ') == std::wstring::npos ? 0 : want.find_last_not_of(L' ') + 1);
            row = "text " + shown(got) + ", want " + shown(want);
        }
        row = joined(row, colours);
        if (!row.empty()) {
            failure = joined(failure, "row " + std::to_string(y + 1) + " " + row);
            ++rows;
        }
    }
    const int cursor_x = info.dwCursorPosition.X - info.srWindow.Left;
    const int cursor_y = info.dwCursorPosition.Y - info.srWindow.Top;
    if (cursor_x != 0 || cursor_y != 1)
        failure = joined(failure, "cursor at column " + std::to_string(cursor_x + 1) + " row " +
                                      std::to_string(cursor_y + 1) + ", want column 1 row 2");
    return failure;
}

std::string code_point(wchar_t c)
{
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    return code;
}

// The character that a byte written by this process's C runtime, in text mode as standard output is, leaves in
// the console's first cell; 0 when that cannot be told.
wchar_t as_runtime_writes(const own_console& c, char byte)
{
    if (!reset_console(c, c.defaults.input_mode).empty())
        return 0;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), c.out, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return 0;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_TEXT);
    if (fd < 0) {
        CloseHandle(copy);
        return 0;
    }
    _write(fd, &byte, 1);
    _close(fd);
    CHAR_INFO cell;
    const COORD one = {1, 1};
    const COORD origin = {0, 0};
    SMALL_RECT region = {0, 0, 0, 0};
    return ReadConsoleOutputW(c.out, &cell, one, origin, &region) ? static_cast<wchar_t>(cell.Char.UnicodeChar) : 0;
}

std::wstring widened(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

// Quorbit.exe ARGUMENTS in the console, which must then show line alone, with the status want and nothing on
// standard error. Answers what the run itself did otherwise (it did not end, its status, its standard error), with
// no failure when it ended as it should; *ended: whether it ended, so that its screen can be read.
finding check_one_line(const console_setting& s, const own_console& c, check_index which,
                           const std::string& arguments, const std::string& name, const std::wstring& line, DWORD want,
                           const std::string& note, bool* ended)
{
    *ended = false;
    if (time_left() == 0) {
        check(which, not_started(), 0, note);
        return not_started();
    }
    const ULONGLONG started = now_ms();
    std::string failure = reset_console(c, c.defaults.input_mode);
    console_run r;
    r.cut = false;
    if (failure.empty())
        failure = start_in_console(s, c, arguments, name, &r);
    DWORD status = 0;
    if (failure.empty())
        failure = wait_for_end(&r, &status);
    *ended = failure.empty();
    if (*ended)
        failure = joined(status_failure(status, want), errors_written(r));
    const finding run = found(failure, r.cut);
    if (*ended)
        failure = joined(failure, one_line_failure(c, line));
    check(which, found(failure, r.cut), since(started), note);
    return run;
}

// The character in the window's cell at column x, row y (from 0); false, with why, when it cannot be read.
bool cell_at(const own_console& c, int x, int y, wchar_t* got, std::string* why)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(c.out, &info)) {
        *why = system_error("GetConsoleScreenBufferInfo");
        return false;
    }
    CHAR_INFO cell;
    const COORD one = {1, 1};
    const COORD origin = {0, 0};
    const SHORT column = static_cast<SHORT>(info.srWindow.Left + x);
    const SHORT row = static_cast<SHORT>(info.srWindow.Top + y);
    SMALL_RECT region = {column, row, column, row};
    if (!ReadConsoleOutputW(c.out, &cell, one, origin, &region)) {
        *why = system_error("ReadConsoleOutputW");
        return false;
    }
    *got = static_cast<wchar_t>(cell.Char.UnicodeChar);
    return true;
}

// --- The help, driven by keys -----------------------------------------------------------------------------

void press(HANDLE input, WORD virtual_key, char character, DWORD control_state)
{
    type_key(input, virtual_key, static_cast<WORD>(MapVirtualKeyA(virtual_key, 0)), character, control_state);
}

// Quorbit.exe /? in the console, its input mode set first as the caller's, its state read before it starts
// (read later, it would be the help's own); up to its first More prompt.
struct help_session {
    console_run r;
    console_state before;
    screen s;
    ULONGLONG started;
};

std::string start_help(const console_setting& s, const own_console& c, DWORD input_mode, const std::string& name,
                       help_session* h)
{
    h->started = now_ms();
    h->r.running = false;
    h->r.cut = false;
    h->s = {0, 0, {}, 0, 0, 0};
    if (time_left() == 0) {
        h->r.cut = true;
        return not_reached();
    }
    std::string failure = reset_console(c, input_mode);
    if (failure.empty())
        failure = read_state(c, &h->before);
    if (failure.empty())
        failure = start_in_console(s, c, "/?", name, &h->r);
    if (!failure.empty())
        return failure;
    const DWORD limit = limit_for(run_limit());
    const expected_screen first = first_screen(c.width, c.height, user_colours);
    if (!wait_for_prompt(c.out, h->r.run.process.hProcess, first, limit, &h->s)) {
        DWORD status = STILL_ACTIVE;
        GetExitCodeProcess(h->r.run.process.hProcess, &status);
        h->r.cut = status == STILL_ACTIVE && shortened(limit, run_limit());
        return "no More prompt on row " + std::to_string(first.cursor_y + 1) + " " + within(limit, run_limit()) +
               (status == STILL_ACTIVE ? "" : " (it ended with status 0x" + hex_value(status, 1) + ")") + ": " +
               screen_difference(h->s, first);
    }
    return "";
}

// start_help for the checks from first to last: when it fails, they fail with what it said, and the answer is false.
bool help_started(const console_setting& s, const own_console& c, DWORD input_mode, const std::string& name,
                  help_session* h, check_index first, check_index last, const std::string& note)
{
    const std::string failure = start_help(s, c, input_mode, name, h);
    if (failure.empty())
        return true;
    end_run(&h->r);
    fail_all(first, last, found(failure, h->r.cut), note);
    return false;
}

// The help's exit status, once it has ended; STILL_ACTIVE while it runs.
DWORD status_now(const help_session& h)
{
    DWORD status = STILL_ACTIVE;
    GetExitCodeProcess(h.r.run.process.hProcess, &status);
    return status;
}

// The key records that wait in the console's input, as the characters they carry: what the help left unread.
std::string left_in_input(const own_console& c)
{
    std::string left;
    INPUT_RECORD records[32];
    DWORD count = 0;
    if (PeekConsoleInputA(c.in, records, 32, &count)) {
        for (DWORD i = 0; i < count; ++i) {
            const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
            if (records[i].EventType == KEY_EVENT && key.bKeyDown && key.uChar.AsciiChar != 0)
                left += key.uChar.AsciiChar;
        }
    }
    return left;
}

// The escape text that a console with ENABLE_VIRTUAL_TERMINAL_INPUT on queues for a user's Page Down, as Windows 10's
// conhost does (and makes of a key record written with WriteConsoleInput too): each character a press and a release
// with virtual-key and scan code 0, as the unit tests' fake console queues it.
const char page_down_text[] = "\x1b[6~";

// Page Down at the first More prompt, as a key record of the dedicated block, or as the console queues it with
// virtual-terminal input on; "" once the End prompt waits.
std::string page_to_end(const own_console& c, help_session* h, bool as_escape_text = false)
{
    const DWORD limit = limit_for(run_limit());
    if (as_escape_text) {
        for (const char* at = page_down_text; *at != '\0'; ++at)
            type_key(c.in, 0, 0, *at, 0);
    } else {
        press(c.in, VK_NEXT, 0, ENHANCED_KEY);
    }
    const expected_screen last = end_screen(c.width, c.height);
    if (wait_for_prompt(c.out, h->r.run.process.hProcess, last, limit, &h->s))
        return "";
    const DWORD status = status_now(*h);
    h->r.cut = status == STILL_ACTIVE && shortened(limit, run_limit());
    const std::string left = left_in_input(c);
    return "no End prompt on row " + std::to_string(last.cursor_y + 1) + " " + within(limit, run_limit()) +
           " after Page Down" +
           (status == STILL_ACTIVE ? "" : "; the help ended instead, with status 0x" + hex_value(status, 1)) +
           (left.empty() ? "" : "; left in the console's input: " + quoted(left)) + ": " +
           screen_difference(h->s, last);
}

// ESC at a prompt: "" when the help then ends with status 0 and wrote nothing to standard error.
std::string escape_ends(const own_console& c, help_session* h, const char* prompt)
{
    press(c.in, VK_ESCAPE, 27, 0);
    DWORD status = 0;
    std::string failure = wait_for_end(&h->r, &status);
    if (failure.empty())
        failure = joined(status_failure(status, 0), errors_written(h->r));
    return failure.empty() ? "" : std::string("ESC at the ") + prompt + " prompt: " + failure;
}

void help_with_escape(const console_setting& s, const own_console& c, const std::string& note)
{
    help_session h;
    if (!help_started(s, c, c.defaults.input_mode, "help", &h, first_screen_shown, after_esc, note))
        return;
    check(first_screen_shown, screen_difference(h.s, first_screen(c.width, c.height, user_colours)),
          since(h.started), note);

    ULONGLONG step = now_ms();
    std::string failure = page_to_end(c, &h);
    if (!failure.empty()) {
        end_run(&h.r);
        fail_all(page_down, after_esc, found(failure, h.r.cut), note);
        return;
    }
    check(page_down, screen_difference(h.s, end_screen(c.width, c.height)), since(step), note);

    step = now_ms();
    failure = escape_ends(c, &h, "End");
    end_run(&h.r);
    check(esc_status, found(failure, h.r.cut), since(step), note);
    check(after_esc, after_state(c, h.before), 0, note);
}

// --- Ctrl+C ------------------------------------------------------------------------------------------------

// Whether a 32-bit program here is interrupted as Windows interrupts one (measure_interrupt), and what was seen: the
// status it ended with, as the Ctrl+C checks measure it, and all that was measured.
struct interrupt_measure {
    bool as_windows;
    std::string status;
    std::string measured;
    bool cut;  // the wait for the probe ran out because the whole check's deadline had shortened it
};

// This process stays attached to the console that the help runs in, and lives through the event: its own handler
// takes Ctrl+C and Ctrl+Break. (SetConsoleCtrlHandler(NULL, TRUE) would do that too, but its children inherit
// it: the help would then never see the event.)
BOOL WINAPI live_through_interrupts(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

// After a key at a More prompt that is neither ESC nor a navigation key: "" once the help has gone on to its next
// prompt (the End prompt, or a More prompt on another row) and waits there, as for any ordinary key; *at_end then
// says which.
std::string goes_on_to_next_prompt(const own_console& c, help_session* h, const expected_screen& first, bool* at_end)
{
    const DWORD limit = limit_for(run_limit());
    const ULONGLONG started = now_ms();
    for (;;) {
        if (read_screen(c.out, &h->s)) {
            const std::string row = row_text(h->s, h->s.cursor_y);
            const std::string& end = expected_help().end;
            const std::string& more = expected_help().more;
            *at_end = h->s.cursor_x == static_cast<int>(end.size()) && row.compare(0, end.size(), end) == 0;
            const bool at_more = h->s.cursor_x == static_cast<int>(more.size()) && row.compare(0, more.size(), more) == 0;
            if (*at_end || (at_more && h->s.cursor_y != first.cursor_y))
                return "";
        }
        if (wait_polling(h->r.run.process.hProcess, poll_ms)) {
            DWORD status = 0;
            GetExitCodeProcess(h->r.run.process.hProcess, &status);
            return "the help ended at it, with status 0x" + hex_value(status, 1) + ", where any key but ESC goes on";
        }
        if (since(started) >= limit) {
            h->r.cut = shortened(limit, run_limit());
            return "the help did not go on to its next prompt " + within(limit, run_limit()) + ", as it does for any "
                   "key but ESC: " + screen_difference(h->s, first);
        }
    }
}

// The status after Ctrl+C, as the Ctrl+C checks measure it: 0xC000013A on Windows, for an interrupted program.
aspect interrupted_status(const std::string& status, bool as_windows, const std::string& how)
{
    return {"interrupted-status", quoted(status), as_windows,
            "after Ctrl+C " + how + " status " + status + ", want 0x" + hex_value(interrupted, 1)};
}

// Ctrl+C at the More prompt as the console there gives it: with processed input on, a user's Ctrl+C is the
// control event, raised here as the console raises it; with it off, it is a key record like any other, written
// here as such. WriteConsoleInput never raises the event, so a written key would go unheard where the event is
// what a user's Ctrl+C gives. Where this host does not interrupt a 32-bit program as Windows does (the probe), the
// event is not raised: the checks say what the probe measured, and still judge the rest of the help's run, left
// with ESC in its place.
void help_with_ctrl_c(const console_setting& s, const own_console& c, const interrupt_measure& interrupt,
                      const std::string& note)
{
    help_session h;
    if (!help_started(s, c, c.defaults.input_mode, "interrupted", &h, ctrl_c_status, after_ctrl_c, note))
        return;
    const ULONGLONG step = now_ms();
    DWORD mode = 0;
    if (!GetConsoleMode(c.in, &mode)) {
        const std::string failure = system_error("GetConsoleMode on CONIN$ at the More prompt");
        end_run(&h.r);
        fail_all(ctrl_c_status, after_ctrl_c, failure, note);
        return;
    }
    const bool processed = (mode & ENABLE_PROCESSED_INPUT) != 0;
    const bool raised = processed && interrupt.as_windows;
    const std::string how =
        note + "; at the More prompt the input mode was " + hex_value(mode, 1) +
        (!processed ? ", processed input off: Ctrl+C written as a key record (character 3), which is then a key "
                      "like any other and must go on with the help as one"
         : raised   ? ", processed input on: Ctrl+C raised with GenerateConsoleCtrlEvent, as the console raises it "
                      "for a user's Ctrl+C"
                    : ", processed input on: Ctrl+C not raised here, and the help left with ESC in its place");
    finding status_found;
    finding state_found;
    DWORD status = 0;
    if (raised) {
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
            status_found.failure = system_error("GenerateConsoleCtrlEvent");
        if (status_found.failure.empty())
            status_found.failure = wait_for_end(&h.r, &status);
        if (status_found.failure.empty()) {
            const std::string got = "0x" + hex_value(status, 1);
            status_found.aspects.push_back(interrupted_status(got, status == interrupted, "raised, it ended with"));
            state_found.aspects.push_back(status_found.aspects.back());
        }
    } else if (processed) {
        // What this host gives an interrupted program, as the probe measured it; all the rest is judged as ever.
        status_found.aspects.push_back(interrupted_status(interrupt.status, false, "in the probe, a 32-bit program ended with"));
        state_found.aspects.push_back(status_found.aspects.back());
        status_found.unshown = state_found.unshown = "Ctrl+C raised as an event is not shown here: " + interrupt.measured;
        state_found.deadline_cut = interrupt.cut;
        status_found.failure = escape_ends(c, &h, "More");
    } else {
        // The caller's mode is the one the prompt must wait in: a help that turned processed input off would
        // leave a user no Ctrl+C to end it with.
        if (h.before.input_mode & ENABLE_PROCESSED_INPUT)
            status_found.failure = "Quorbit.exe turned processed input off while its More prompt waits (input mode " +
                                   hex_value(mode, 1) + ", the caller's " + hex_value(h.before.input_mode, 1) +
                                   "): a user's Ctrl+C is a key there, not an interrupt";
        press(c.in, 'C', 3, LEFT_CTRL_PRESSED);
        bool at_end = false;
        const std::string went_on =
            goes_on_to_next_prompt(c, &h, first_screen(c.width, c.height, user_colours), &at_end);
        status_found.failure = joined(status_found.failure, went_on.empty() ? "" : "Ctrl+C as a key: " + went_on);
        if (went_on.empty()) {
            press(c.in, VK_ESCAPE, 27, 0);
            std::string ended = wait_for_end(&h.r, &status);
            if (ended.empty())
                ended = status_failure(status, 0);
            status_found.failure = joined(status_found.failure, ended.empty() ? "" : "ESC after it: " + ended);
        }
    }
    end_run(&h.r);
    status_found.failure = joined(status_found.failure, errors_written(h.r));
    status_found.deadline_cut = h.r.cut || (!raised && processed && interrupt.cut);
    state_found.failure = after_state(c, h.before);
    check(ctrl_c_status, status_found, since(step), how);
    check(after_ctrl_c, state_found, 0, how);
}

// What an interrupted 32-bit program gets here: quorbit_check.exe --interrupt-probe in a console of its own,
// with no window, so that nothing but the probe sees its event.
interrupt_measure measure_interrupt(const console_setting& s)
{
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return {false, "none: " + system_error("GetModuleFileName"), system_error("GetModuleFileName"), false};
    const std::string marker = s.work + "interrupt-probe.txt";
    const std::string raised = marker + ".raised";
    DeleteFileA(marker.c_str());
    DeleteFileA(raised.c_str());
    job_process run;
    std::string why;
    // An event that comes at all comes within moments; a fifth of a run's limit is its time to come.
    const DWORD wait_ms = run_limit() / 5;
    if (!start_in_job("\"" + std::string(self) + "\" --interrupt-probe \"" + marker + "\" " + std::to_string(wait_ms),
                      CREATE_NEW_CONSOLE | CREATE_NO_WINDOW, nullptr, nullptr, s.work.c_str(), &run, &why))
        return {false, "none: the probe did not start", "the probe did not start: " + why, false};
    // Wine may take long to start the probe on a loaded machine, and the run's limit allows for that; once the
    // probe has raised the event, it ends within wait_ms unless that hangs it, so twice that is all it gets then.
    // Under Wine, a probe hung there now and then, and held the check for the run's whole limit.
    const DWORD limit = limit_for(run_limit());
    const DWORD after_raising = 2 * wait_ms;
    const ULONGLONG started = now_ms();
    ULONGLONG raised_at = 0;
    bool ended = false;
    while (!ended && since(started) < limit && (raised_at == 0 || since(raised_at) < after_raising)) {
        ended = wait_polling(run.process.hProcess, poll_ms);
        if (raised_at == 0 && GetFileAttributesA(raised.c_str()) != INVALID_FILE_ATTRIBUTES)
            raised_at = now_ms();
    }
    const bool hung_after_raising = !ended && raised_at != 0 && since(raised_at) >= after_raising;
    DWORD status = 0;
    ended = ended && GetExitCodeProcess(run.process.hProcess, &status);
    release(&run);
    const bool handled = GetFileAttributesA(marker.c_str()) != INVALID_FILE_ATTRIBUTES;
    const std::string hung = hung_after_raising
                                 ? "did not end within " + std::to_string(after_raising) + " ms of raising it"
                                 : std::string("did not end ") + within(limit, run_limit());
    const std::string how_it_ended = !ended ? hung
                                     : status == 3 ? "was not interrupted within " + std::to_string(wait_ms) + " ms (status 3)"
                                                   : "ended with status 0x" + hex_value(status, 1);
    return {ended && status == interrupted && handled, ended && status != 3 ? "0x" + hex_value(status, 1) : how_it_ended,
            "a 32-bit probe that raised Ctrl+C in a console of its own " + how_it_ended + ", and its own control handler " +
                (handled ? "ran" : "did not run") + ", where Windows runs the handler and gives 0x" +
                hex_value(interrupted, 1),
            !ended && !hung_after_raising && shortened(limit, run_limit())};
}

// --- Virtual-terminal input -----------------------------------------------------------------------------------

// The help with ENABLE_VIRTUAL_TERMINAL_INPUT set on the console before it starts, as WSL leaves it and a crashed
// program can. A user's Page Down then reaches the help as the console gives it in the input mode that the More
// prompt waits in, read once the prompt is up: with the flag on, as the escape text that Windows' conhost queues
// (and makes of keys written with WriteConsoleInput too, where Wine's console keeps them key records); with it off,
// as a key record. Either way the help must page, and give the caller's mode back, that flag included.
void help_with_vt_input(const console_setting& s, const own_console& c, const std::string& note)
{
    reset_console(c, c.defaults.input_mode);
    if (!SetConsoleMode(c.in, c.defaults.input_mode | virtual_terminal_input)) {
        const std::string refused = system_error("this console takes no ENABLE_VIRTUAL_TERMINAL_INPUT: SetConsoleMode");
        SetConsoleMode(c.in, c.defaults.input_mode);
        report_unshown(checks[vt_pages], refused, vt_pages);
        note_last(note);
        report_unshown(checks[vt_mode], refused, vt_mode);
        note_last(note);
        return;
    }
    help_session h;
    if (!help_started(s, c, c.defaults.input_mode | virtual_terminal_input, "vt-input", &h, vt_pages, vt_mode, note))
        return;
    ULONGLONG step = now_ms();
    DWORD mode = 0;
    const bool read = GetConsoleMode(c.in, &mode) != 0;
    const bool as_text = read && (mode & virtual_terminal_input) != 0;
    const std::string how =
        note + "; at the More prompt the input mode was " + (read ? hex_value(mode, 1) : "not read") +
        (as_text ? ", virtual-terminal input on: Page Down written as the escape text " + quoted(page_down_text) +
                       " that the console queues for it then"
                 : ", virtual-terminal input off: Page Down written as a key record");
    const std::string paged = read ? page_to_end(c, &h, as_text) : system_error("GetConsoleMode on CONIN$ at the More prompt");
    check(vt_pages, found(paged, h.r.cut), since(step), how);
    step = now_ms();
    std::string failure = paged.empty() ? escape_ends(c, &h, "End") : "ESC not reached: " + paged;
    end_run(&h.r);
    failure = joined(failure, after_state(c, h.before));
    check(vt_mode, found(failure, h.r.cut), since(step), how);
}

// --- The navigation keys at each prompt -----------------------------------------------------------------------

// One key of the walk, and the check that its screen settles.
struct walk_step {
    check_index which;
    navigation key;
    WORD virtual_key;
};

const walk_step walk[] = {
    {end_home, navigation::home, VK_HOME},        {more_home, navigation::home, VK_HOME},
    {more_page_up, navigation::page_up, VK_PRIOR}, {more_down, navigation::down, VK_DOWN},
    {end_page_up, navigation::page_up, VK_PRIOR},  {more_end, navigation::end, VK_END},
    {end_down, navigation::down, VK_DOWN},
};

// One run of the help, in a console whose caller turned processed input off, through Ctrl+C (a key there), then
// Home, Page Up, Down and End at the prompts where they come, each a key record of the dedicated block as a keyboard
// gives it (ENHANCED_KEY), each judged by the screen it brings as the pager's rules give it for this window, then
// ESC at a More prompt. Before each key a mark goes into a cell that every screen of the help leaves blank, so that a
// screen that looks as before the key (Home on the first page) still shows that the help drew it again.
void help_with_keys(const console_setting& s, const own_console& c, const std::string& note)
{
    const DWORD caller_mode = c.defaults.input_mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT);
    const std::string how = note + "; the caller's input mode " + hex_value(caller_mode, 1) + ", processed input off";
    help_session h;
    if (!help_started(s, c, caller_mode, "keys", &h, ctrl_c_key, keys_esc, how))
        return;
    ULONGLONG step = now_ms();
    press(c.in, 'C', 3, LEFT_CTRL_PRESSED);
    bool at_end = false;
    pager_place place = {false, 0, 0};
    const expected_screen first = page_screen(c.width, c.height, 0, user_colours, &place);
    std::string failure = goes_on_to_next_prompt(c, &h, first, &at_end);
    place = place_after_ordinary_key(place, c.height);
    if (failure.empty() && place.at_end != at_end)
        failure = std::string("it went on to ") + (at_end ? "the End prompt" : "a More prompt") + ", where the pager's "
                  "rules give " + (place.at_end ? "the End prompt" : "a More prompt");
    check(ctrl_c_key, found(failure, h.r.cut), since(step), how);
    std::string cut = failure.empty() ? "" : "not reached: Ctrl+C did not go on as a key";
    for (const walk_step& key : walk) {
        // Each key where it comes: at the End prompt, or at a More prompt.
        const bool wants_end = key.which == end_home || key.which == end_page_up || key.which == end_down;
        if (cut.empty() && wants_end != place.at_end)
            cut = std::string("not reached: the walk stood at ") + (place.at_end ? "the End prompt" : "a More prompt") +
                  " in this window, where it wants the other";
        if (!cut.empty()) {
            check(key.which, found(cut, h.r.cut), 0, how);
            continue;
        }
        step = now_ms();
        put_mark(c.out);
        press(c.in, key.virtual_key, 0, ENHANCED_KEY);
        const int from = line_after(key.key, c.height, &place);
        const expected_screen e = page_screen(c.width, c.height, from, 0x07, &place);
        const DWORD limit = limit_for(run_limit());
        // Once the prompt stands on a screen drawn again, the screen is judged, and the walk goes on from there. The
        // check says which help line the screen starts with, which tells what it shows in this window.
        check_info shown = checks[key.which];
        shown.more.push_back({"shows-from-line", std::to_string(from)});
        if (wait_for_redraw(c.out, h.r.run.process.hProcess, e, limit, &h.s)) {
            report(shown, found(screen_difference(h.s, e)), since(step), key.which);
            note_last(how);
            continue;
        }
        const DWORD status = status_now(h);
        h.r.cut = status == STILL_ACTIVE && shortened(limit, run_limit());
        failure = "no screen drawn again from help line " + std::to_string(from) + " " + within(limit, run_limit()) +
                  (status == STILL_ACTIVE ? "" : "; the help ended, with status 0x" + hex_value(status, 1)) + ": " +
                  screen_difference(h.s, e);
        report(shown, found(failure, h.r.cut), since(step), key.which);
        note_last(how);
        cut = "not reached: an earlier key did not bring its screen";
    }
    step = now_ms();
    failure = cut.empty() && place.at_end ? "not reached: the walk ended at the End prompt, where it wants a More prompt"
                                          : cut;
    if (failure.empty())
        failure = escape_ends(c, &h, "More");
    end_run(&h.r);
    failure = joined(failure, after_state(c, h.before));
    check(keys_esc, found(failure, h.r.cut), since(step), how);
}

// --- The group ----------------------------------------------------------------------------------------------

void run_checks(const console_setting& s, const own_console& c, const interrupt_measure& interrupt)
{
    const std::string& note = c.note;
    if (c.width < 80 || c.height < 3) {
        fail_all(verbose_line, keys_esc,
                 "the console's window is " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                     ": the help needs 80 columns and 3 rows or more",
                 note);
        return;
    }

    // The byte 0xFE as the console's output code page shows it: mapped through that code page here, and
    // compared with the character that the console keeps in the cell (ReadConsoleOutputW).
    wchar_t square = 0;
    const char fe = '\xFE';
    const std::string code_page = "output code page " + std::to_string(c.defaults.output_cp);
    if (MultiByteToWideChar(c.defaults.output_cp, 0, &fe, 1, &square, 1) != 1) {
        const std::string failure = system_error(("map 0xFE through " + code_page).c_str());
        check(verbose_line, failure, 0, note);
        check(verbose_square, failure, 0, note);
    } else {
        // The line is held to what a C runtime's text-mode output of it shows in this console, as this process's
        // own runtime leaves it, measured here; the square alone to the code page. Where the two differ (Wine's
        // runtime writes to a console through the ANSI code page), the line still shows every other fault.
        const wchar_t written = as_runtime_writes(c, fe);
        const wchar_t shown = written != 0 ? written : square;
        const std::string how = "0xFE is " + code_point(square) + " in " + code_page +
                                (shown == square ? "" : "; a C runtime's text-mode byte 0xFE shows as " + code_point(shown) +
                                                            " here (this process's own runtime, measured in this console)");
        const ULONGLONG started = now_ms();
        bool ended = false;
        finding square_found = check_one_line(s, c, verbose_line, "/v", "verbose",
                                              L" " + std::wstring(1, shown) + widened(" Windows version is " + s.bits + " bit"),
                                              s.by_probe == "0" ? 0 : 1, note + "; " + how, &ended);
        wchar_t got = 0;
        if (ended && cell_at(c, 1, 0, &got, &square_found.failure))
            square_found.aspects.push_back({"square", quoted(code_point(got)), got == square,
                                            "row 1 column 2 shows " + code_point(got) + ", want " + code_point(square)});
        check(verbose_square, square_found, since(started), note + "; " + how);
    }
    bool ended = false;
    check_one_line(s, c, eleven_arguments, "a b c d e f g h i j k", "eleven",
                   widened("Too many parameters: use Quorbit /? for help"), 1, note, &ended);

    if (!expected_help().fault.empty()) {
        fail_all(first_screen_shown, keys_esc, expected_help().fault, note);
        return;
    }
    help_with_escape(s, c, note);
    help_with_ctrl_c(s, c, interrupt, note);
    help_with_vt_input(s, c, note);
    help_with_keys(s, c, note);
}

}  // namespace

std::vector<check_info> console_checks()
{
    return std::vector<check_info>(checks, checks + check_count);
}

void check_console(const console_setting& s)
{
    if (time_left() == 0) {
        fail_all(verbose_line, keys_esc, not_started(), "");
        return;
    }
    // Under Wine, measured first, in a console of its own: raised in this process's console, the event could
    // end or crash this 32-bit process under Wine's emulation here.
    interrupt_measure interrupt = {true, "", "", false};
    if (!s.wine.empty())
        interrupt = measure_interrupt(s);

    // This process leaves its own console meanwhile; it prints its results only once it is back.
    const bool had_console = GetConsoleWindow() != nullptr;
    CONSOLE_SCREEN_BUFFER_INFO own_info;
    const bool output_was_console = GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &own_info) != 0;
    std::fflush(stdout);

    own_console c;
    c.in = INVALID_HANDLE_VALUE;
    c.out = INVALID_HANDLE_VALUE;
    c.width = 0;
    c.height = 0;
    std::string not_conhost;
    bool cut = false;
    const std::string trouble = make_console(&c, &not_conhost, &cut);
    if (!trouble.empty())
        fail_all(verbose_line, keys_esc, found(trouble, cut), c.note);
    else if (!not_conhost.empty())
        fail_all(verbose_line, keys_esc, not_conhost, c.note);
    else {
        if (interrupt.as_windows) {
            SetConsoleCtrlHandler(live_through_interrupts, TRUE);
            // A process started in a new process group (as some CI agents start their steps) ignores Ctrl+C, and
            // so would every program it starts: this process takes Ctrl+C as usual again, so that the help does.
            SetConsoleCtrlHandler(nullptr, FALSE);
        }
        run_checks(s, c, interrupt);
    }
    if (c.in != INVALID_HANDLE_VALUE)
        CloseHandle(c.in);
    if (c.out != INVALID_HANDLE_VALUE)
        CloseHandle(c.out);
    FreeConsole();
    SetConsoleCtrlHandler(live_through_interrupts, FALSE);

    // Back to where this process's output goes.
    if (had_console && !AttachConsole(ATTACH_PARENT_PROCESS))
        AllocConsole();
    if (output_was_console && std::freopen("CONOUT$", "w", stdout) == nullptr)
        SetLastError(0);
}

namespace {

std::string probe_marker;

BOOL WINAPI mark_and_pass(DWORD event)
{
    if (event == CTRL_C_EVENT)
        write_bytes(probe_marker, "handled\n");
    return FALSE;
}

}  // namespace

int interrupt_probe(const char* marker, const char* wait_ms)
{
    probe_marker = marker;
    SetConsoleCtrlHandler(mark_and_pass, TRUE);
    // From here on the probe's time is its own, not Wine's start of it: the checker waits less for what follows.
    write_bytes(probe_marker + ".raised", "raised\n");
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    // The event comes on a thread of its own; a process that it has not ended says so by its status.
    Sleep(static_cast<DWORD>(std::strtoul(wait_ms, nullptr, 10)));
    return 3;
}
