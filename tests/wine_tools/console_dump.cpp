// Test-only: writes what the console it runs in shows (cells, attributes, cursor) to a text file.
//
//   console_dump FILE        one dump of the whole screen buffer, then exit
//   console_dump --serve DIR [SECONDS]
//                            stay beside the program under test in the same console and answer
//                            requests that a Linux harness drops into DIR (see serve below), for
//                            at most SECONDS (default 300)
//
// Dump format, one item per line, all numbers decimal unless marked hex:
//   console-dump 1
//   time_us <microseconds since 1970, the wall clock that Linux shares with Wine>
//   size <width> <height>
//   window <left> <top> <right> <bottom>      0-based buffer cells, inclusive
//   cursor <x> <y>                            0-based buffer cell
//   attribute <hex>                           the attribute that new text gets
//   input_events <n>                          events waiting in the console's input queue
//   attrs <y> <hex>:<count> ...               run-length attributes of buffer row y
//   chars <y> |<width cells>|                 \xNN for bytes outside 0x20-0x7E, \\ for a backslash
//   end
// The answer to a watch request (see watch) starts with armed_us, key_queued_us, first_change_us,
// last_change_us (same clock) and changes lines, then holds a dump as above.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

HANDLE console_output()
{
    // The console device itself, so the dump works whatever standard output is.
    return CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

long long now_us()
{
    FILETIME time;
    GetSystemTimePreciseAsFileTime(&time);
    ULARGE_INTEGER ticks;
    ticks.LowPart = time.dwLowDateTime;
    ticks.HighPart = time.dwHighDateTime;
    return static_cast<long long>((ticks.QuadPart - 116444736000000000ULL) / 10);
}

struct screen {
    CONSOLE_SCREEN_BUFFER_INFO info;
    std::vector<char> chars;
    std::vector<WORD> attrs;
    int first_row;
    int rows;
};

// The whole screen buffer, scroll-back included.
bool read_buffer(HANDLE console, screen* s)
{
    if (!GetConsoleScreenBufferInfo(console, &s->info))
        return false;
    const int width = s->info.dwSize.X;
    s->first_row = 0;
    s->rows = s->info.dwSize.Y;
    s->chars.assign(static_cast<size_t>(width) * s->rows, ' ');
    s->attrs.assign(static_cast<size_t>(width) * s->rows, 0);
    // Row by row: one read of the whole buffer can exceed what the console hands over at once. A read that
    // hands over less than the row fails the dump: cells it left out must not read as blanks in black.
    for (int r = 0; r < s->rows; ++r) {
        COORD at = {0, static_cast<SHORT>(r)};
        DWORD chars = 0;
        DWORD attrs = 0;
        if (!ReadConsoleOutputCharacterA(console, &s->chars[static_cast<size_t>(r) * width], width, at, &chars) ||
            !ReadConsoleOutputAttribute(console, &s->attrs[static_cast<size_t>(r) * width], width, at, &attrs) ||
            chars != static_cast<DWORD>(width) || attrs != static_cast<DWORD>(width))
            return false;
    }
    return true;
}

bool same_screen(const screen& a, const screen& b)
{
    return a.chars == b.chars && a.attrs == b.attrs && a.info.dwCursorPosition.X == b.info.dwCursorPosition.X &&
           a.info.dwCursorPosition.Y == b.info.dwCursorPosition.Y && a.info.srWindow.Top == b.info.srWindow.Top &&
           a.info.srWindow.Bottom == b.info.srWindow.Bottom && a.info.wAttributes == b.info.wAttributes;
}

void format_screen(const screen& s, long long time_us, DWORD queued, std::string* out)
{
    char line[64];
    const CONSOLE_SCREEN_BUFFER_INFO& info = s.info;
    const int width = info.dwSize.X;
    std::snprintf(line, sizeof line, "console-dump 1\ntime_us %lld\n", time_us);
    *out += line;
    std::snprintf(line, sizeof line, "size %d %d\n", info.dwSize.X, info.dwSize.Y);
    *out += line;
    std::snprintf(line, sizeof line, "window %d %d %d %d\n", info.srWindow.Left, info.srWindow.Top,
                  info.srWindow.Right, info.srWindow.Bottom);
    *out += line;
    std::snprintf(line, sizeof line, "cursor %d %d\nattribute %02X\ninput_events %lu\n", info.dwCursorPosition.X,
                  info.dwCursorPosition.Y, info.wAttributes, static_cast<unsigned long>(queued));
    *out += line;
    for (int r = 0; r < s.rows; ++r) {
        const size_t base = static_cast<size_t>(r) * width;
        std::snprintf(line, sizeof line, "attrs %d", s.first_row + r);
        *out += line;
        for (int x = 0; x < width;) {
            int run = 1;
            while (x + run < width && s.attrs[base + x + run] == s.attrs[base + x])
                ++run;
            std::snprintf(line, sizeof line, " %02X:%d", s.attrs[base + x], run);
            *out += line;
            x += run;
        }
        std::snprintf(line, sizeof line, "\nchars %d |", s.first_row + r);
        *out += line;
        for (int x = 0; x < width; ++x) {
            const unsigned char c = static_cast<unsigned char>(s.chars[base + x]);
            if (c == '\\') {
                *out += "\\\\";
            } else if (c < 0x20 || c > 0x7E) {
                std::snprintf(line, sizeof line, "\\x%02X", c);
                *out += line;
            } else {
                *out += static_cast<char>(c);
            }
        }
        *out += "|\n";
    }
    *out += "end\n";
}

// Written beside the target and renamed over it, so a reader polling for the file never sees half.
bool write_file(const std::string& path, const std::string& text)
{
    const std::string partial = path + ".partial";
    FILE* f = std::fopen(partial.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok)
        return false;
    return MoveFileExA(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// What stands in the console's input queue also shapes what a waiting program does there.
DWORD input_events()
{
    HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    DWORD count = 0;
    if (input != INVALID_HANDLE_VALUE) {
        if (!GetNumberOfConsoleInputEvents(input, &count))
            count = 0;
        CloseHandle(input);
    }
    return count;
}

bool dump_to(HANDLE console, const std::string& path, const std::string& prefix)
{
    screen s;
    if (!read_buffer(console, &s))
        return false;
    std::string text = prefix;
    format_screen(s, now_us(), input_events(), &text);
    return write_file(path, text);
}

// The visible window in one read of each kind: cheap enough to repeat every millisecond without
// loading the console much more than the program being watched does.
bool read_visible(HANDLE console, screen* s)
{
    if (!GetConsoleScreenBufferInfo(console, &s->info))
        return false;
    const SMALL_RECT& w = s->info.srWindow;
    const int width = s->info.dwSize.X;
    s->first_row = w.Top;
    s->rows = w.Bottom - w.Top + 1;
    const DWORD cells = static_cast<DWORD>(width) * s->rows;
    s->chars.resize(cells);
    s->attrs.resize(cells);
    COORD at = {0, w.Top};
    DWORD done = 0;
    return ReadConsoleOutputCharacterA(console, s->chars.data(), cells, at, &done) &&
           ReadConsoleOutputAttribute(console, s->attrs.data(), cells, at, &done);
}

// Key presses waiting in the console's input queue (key releases and other events not counted).
int queued_key_presses(HANDLE input)
{
    INPUT_RECORD records[64];
    DWORD count = 0;
    if (input == INVALID_HANDLE_VALUE || !PeekConsoleInputA(input, records, 64, &count))
        return 0;
    int presses = 0;
    for (DWORD i = 0; i < count; ++i)
        if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown)
            ++presses;
    return presses;
}

// Arms on the screen as it is now, then timestamps the first change of the visible window (its
// cells, the cursor or the current attribute) and the last change before it has stayed still for
// settle_ms, looking every poll_ms; the dump that follows is of the settled screen. It also
// timestamps the moment a new key press stands in the console's input queue. A program that
// polls leaves it there long enough to be seen; a blocking read takes it at once, and then
// key_queued_us stays 0.
bool watch(HANDLE console, const std::string& path, int settle_ms, int timeout_ms, int poll_ms)
{
    HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    const int presses_at_start = queued_key_presses(input);

    screen baseline;
    if (!read_visible(console, &baseline))
        return false;
    const long long armed = now_us();
    if (!write_file(path + ".armed", "armed\n"))
        return false;

    screen current = baseline;
    screen next;
    long long key_queued = 0;
    long long first_change = 0;
    long long last_change = 0;
    int changes = 0;
    for (;;) {
        const long long t = now_us();
        if (key_queued == 0 && queued_key_presses(input) > presses_at_start)
            key_queued = t;
        if (!read_visible(console, &next))
            return false;
        if (!same_screen(next, current)) {
            if (first_change == 0)
                first_change = t;
            last_change = t;
            ++changes;
            current = next;
        }
        if (first_change != 0 && t - last_change > settle_ms * 1000LL)
            break;
        if (t - armed > timeout_ms * 1000LL)
            break;
        Sleep(static_cast<DWORD>(poll_ms));
    }
    if (input != INVALID_HANDLE_VALUE)
        CloseHandle(input);
    char head[200];
    std::snprintf(head, sizeof head,
                  "armed_us %lld\nkey_queued_us %lld\nfirst_change_us %lld\nlast_change_us %lld\nchanges %d\n", armed,
                  key_queued, first_change, last_change, changes);
    return dump_to(console, path, head);
}

// Keeps the dump server alive through a Ctrl+C that a test raises in its console.
BOOL WINAPI ignore_control(DWORD)
{
    return TRUE;
}

// Requests are files named "request" in dir, holding one line: "dump NAME", "watch NAME SETTLE_MS
// TIMEOUT_MS POLL_MS", "pause MS" (stop looking for requests a while, so that a measurement of
// the program under test runs on a quiet console) or "quit". The answer is dir/NAME; a file
// "quit" in dir also ends the loop, and so does a lifetime limit, so a harness that dies never
// leaves this process holding the console.
int serve(const std::string& dir, int lifetime_s)
{
    const std::string request = dir + "\\request";
    const std::string quit = dir + "\\quit";
    const DWORD started = GetTickCount();
    HANDLE console = console_output();
    if (console == INVALID_HANDLE_VALUE)
        return 2;
    SetConsoleCtrlHandler(ignore_control, TRUE);
    write_file(dir + "\\serving", "serving\n");
    while (GetTickCount() - started < static_cast<DWORD>(lifetime_s) * 1000) {
        if (GetFileAttributesA(quit.c_str()) != INVALID_FILE_ATTRIBUTES)
            break;
        FILE* f = std::fopen(request.c_str(), "rb");
        if (f == nullptr) {
            Sleep(10);
            continue;
        }
        char line[512] = {0};
        const bool got = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        DeleteFileA(request.c_str());
        if (!got)
            continue;
        char verb[16] = {0};
        char name[256] = {0};
        int settle_ms = 300;
        int timeout_ms = 10000;
        int poll_ms = 1;
        const int fields = std::sscanf(line, "%15s %255s %d %d %d", verb, name, &settle_ms, &timeout_ms, &poll_ms);
        if (fields >= 1 && std::strcmp(verb, "quit") == 0)
            break;
        if (fields >= 2 && std::strcmp(verb, "pause") == 0) {
            Sleep(static_cast<DWORD>(std::atoi(name)));
            continue;
        }
        if (fields < 2)
            continue;
        const std::string answer = dir + "\\" + name;
        bool ok = false;
        if (std::strcmp(verb, "dump") == 0)
            ok = dump_to(console, answer, "");
        else if (std::strcmp(verb, "watch") == 0)
            ok = watch(console, answer, settle_ms, timeout_ms, poll_ms < 1 ? 1 : poll_ms);
        if (!ok)
            write_file(answer, "error\n");
    }
    CloseHandle(console);
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--serve") == 0)
        return serve(argv[2], argc == 4 ? std::atoi(argv[3]) : 300);
    if (argc != 2) {
        std::fprintf(stderr, "usage: console_dump FILE | console_dump --serve DIR [SECONDS]\n");
        return 2;
    }
    HANDLE console = console_output();
    if (console == INVALID_HANDLE_VALUE)
        return 2;
    const bool ok = dump_to(console, argv[1], "");
    CloseHandle(console);
    return ok ? 0 : 1;
}
