// Test-only: checks a Quorbit.exe on the Windows it runs on, natively or under Wine, and reports every check.
//
//   quorbit_check.exe --expect 64|32 [--junit FILE] [--only GROUP[,GROUP...]] [--deadline SECONDS]
//                     [--run-limit SECONDS] PATH\TO\Quorbit.exe
//
// --expect names the right answer on this machine: 64 (status 0, "64 bit") or 32 (status 1, "32 bit").
// The groups, all of them unless --only chooses:
//   cli      every case of tests/e2e/cli_cases.txt (built into this exe), run by the machine's own cmd.exe
//            from a batch file, in a folder that holds 15 other files; exit status and standard output
//            compared byte for byte
//   batch    batch-file idioms through that cmd.exe: the README's example run to its end, start /wait,
//            call, for /f capturing /v, a pipe, && and ||
//   launch   Quorbit.exe started with its standard handles closed or invalid, its output to a file or a
//            pipe, and with no console at all
//   console  /? in a console of its own, driven by keys written into it and read back from its screen
// Prints one line per check, "ok NAME", "FAIL NAME: what differed" or "skipped NAME: why", then
// "N passed, N failed, N skipped". The status is 0 when nothing failed and at least one check ran, 1
// otherwise, 2 for a wrong command line. --junit FILE writes the same results as JUnit XML.
// Every run of Quorbit.exe has a limit of its own and is ended, with all it started, when it runs out;
// no work starts after the deadline (50 s unless --deadline says otherwise), so the whole check ends within
// 60 s however broken the exe is. A machine where every process start is slow (Wine under emulation,
// sharing its processors with a test run) may need a later deadline and a longer limit (--run-limit).
#include "embedded_texts.h"
#include "launch.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

// --- Time ------------------------------------------------------------------------------------------

// One run of Quorbit.exe, Wine's start of a 32-bit process under emulation included; see DEVELOPERS.md
// for the measurements behind it. --run-limit sets it.
DWORD run_limit_ms = 15000;
// New work starts only within this time, and every wait ends by then: with Wine's start and the report,
// the check ends within 60 s. --deadline sets it.
DWORD whole_check_ms = 50000;
// How often the lanes' marker files and the pipes are looked at: this process runs under emulation in
// Wine's 32-bit prefix, where each look costs processor time that Quorbit.exe's runs need.
const DWORD poll_ms = 100;

DWORD check_started = 0;
DWORD slowest_run_ms = 0;

DWORD since(DWORD start)
{
    return GetTickCount() - start;
}

DWORD time_left()
{
    const DWORD spent = since(check_started);
    return spent >= whole_check_ms ? 0 : whole_check_ms - spent;
}

// A run's limit, cut to what is left of the whole check's time.
DWORD limit_for(DWORD limit)
{
    return limit < time_left() ? limit : time_left();
}

// Why a run that was given `limit` (its own, or what was left of the whole check's time) was ended.
std::string cut_short(DWORD limit, DWORD own_limit)
{
    if (limit < own_limit)
        return "ended at the whole check's deadline (" + std::to_string(whole_check_ms / 1000) + " s)";
    return "did not end within " + std::to_string(limit) + " ms, so it was ended, with all it started";
}

// "within N ms", or, when the whole check's deadline cut the wait short, that.
std::string within(DWORD limit, DWORD own_limit)
{
    if (limit < own_limit)
        return "before the whole check's deadline (" + std::to_string(whole_check_ms / 1000) + " s)";
    return "within " + std::to_string(limit) + " ms";
}

std::string not_reached()
{
    return "not reached: the whole check's " + std::to_string(whole_check_ms / 1000) + " s had run out";
}

// --- Results ---------------------------------------------------------------------------------------

enum class verdict { ok, fail, skipped };

struct result {
    std::string group;
    std::string name;
    verdict kind;
    std::string detail;
    DWORD ms;
    std::size_t place;  // its place in its group
};

// In the order the checks end, which the work running side by side mixes; printed by group at the end.
std::vector<result> results;

// place: where the check goes among those of its group; by default after those reported before it.
void report(const std::string& group, const std::string& name, const std::string& failure, DWORD ms,
            std::size_t place = static_cast<std::size_t>(-1))
{
    results.push_back({group, name, failure.empty() ? verdict::ok : verdict::fail, failure, ms,
                       place == static_cast<std::size_t>(-1) ? results.size() : place});
}

void report_skipped(const std::string& group, const std::string& name, const std::string& why, std::size_t place)
{
    results.push_back({group, name, verdict::skipped, why, 0, place});
}

const char* const group_order[] = {"setup", "cli", "batch", "launch", "console"};

int group_rank(const std::string& group)
{
    int rank = 0;
    while (rank < 4 && group != group_order[rank])
        ++rank;
    return rank;
}

// --- Text ------------------------------------------------------------------------------------------

std::string hex_byte(unsigned char c)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", c);
    return text;
}

// Bytes as printable ASCII: those the table names as it says, the other printable ones as they are, and
// the rest as \xNN.
std::string escaped(const std::string& bytes, std::initializer_list<std::pair<char, const char*>> table)
{
    std::string out;
    for (const char byte : bytes) {
        const unsigned char c = static_cast<unsigned char>(byte);
        const auto named = std::find_if(table.begin(), table.end(), [byte](const std::pair<char, const char*>& entry) {
            return entry.first == byte;
        });
        if (named != table.end())
            out += named->second;
        else if (c < 0x20 || c >= 0x7F)
            out += hex_byte(c);
        else
            out += byte;
    }
    return out;
}

// Bytes as a quoted string: \r, \n, \t, \\, \" and \xNN for the rest of what is not printable.
std::string quoted(const std::string& bytes)
{
    return "\"" + escaped(bytes, {{'\r', "\\r"}, {'\n', "\\n"}, {'\t', "\\t"}, {'\\', "\\\\"}, {'"', "\\\""}}) + "\"";
}

// What differs between two outputs: both whole when short, else from a little before the first difference.
std::string difference(const std::string& got, const std::string& want)
{
    const std::size_t shown_bytes = 80;
    if (got.size() <= shown_bytes && want.size() <= shown_bytes)
        return quoted(got) + ", want " + quoted(want);
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    const std::size_t from = at > 16 ? at - 16 : 0;
    return "from byte " + std::to_string(from) + " (first difference at " + std::to_string(at) + ") " +
           quoted(got.substr(from, shown_bytes)) + " (" + std::to_string(got.size()) + " bytes), want " +
           quoted(want.substr(from, shown_bytes)) + " (" + std::to_string(want.size()) + " bytes)";
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimmed(const std::string& text)
{
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && is_space(text[first]))
        ++first;
    while (last > first && is_space(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

int digit_value(char c, int base)
{
    int value = base;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value < base ? value : -1;
}

char simple_escape(char c)
{
    switch (c) {
    case '\\':
        return '\\';
    case 'a':
        return '\a';
    case 'b':
        return '\b';
    case 'e':
    case 'E':
        return '\x1b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'v':
        return '\v';
    default:
        return '\0';
    }
}

// The escapes of bash's printf %b, as the case table is written: \\ \a \b \e \f \n \r \t \v, \0NNN
// (octal), \xHH (one or two hex digits), \c (nothing after it); any other backslash stays as it is.
std::string printf_escapes(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        const char simple = simple_escape(c);
        if (simple != '\0') {
            out += simple;
        } else if (c == '0' || c == 'x') {
            const int base = c == '0' ? 8 : 16;
            const int most = c == '0' ? 3 : 2;
            int value = 0;
            int digits = 0;
            while (digits < most && i + 1 < text.size() && digit_value(text[i + 1], base) >= 0) {
                value = value * base + digit_value(text[++i], base);
                ++digits;
            }
            if (c == 'x' && digits == 0)
                out += "\\x";
            else
                out += static_cast<char>(value);
        } else if (c == 'c') {
            break;
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

std::string xml_escaped(const std::string& text)
{
    return escaped(text, {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}});
}

std::string lf_to_crlf(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

// --- The machine and the work folder ---------------------------------------------------------------

std::string wine_version()
{
    typedef const char*(CDECL * version_function)();
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    FARPROC found = ntdll != nullptr ? GetProcAddress(ntdll, "wine_get_version") : nullptr;
    if (found == nullptr)
        return "";
    const char* version = reinterpret_cast<version_function>(reinterpret_cast<void*>(found))();
    return version != nullptr ? version : "?";
}

// The cmd.exe that runs batch files here: on 64-bit Windows the 64-bit one, which this 32-bit program
// reaches through Sysnative; elsewhere System32's.
std::string machine_cmd()
{
    char windows[MAX_PATH];
    const UINT length = GetSystemWindowsDirectoryA(windows, MAX_PATH);
    const std::string folder = length > 0 && length < MAX_PATH ? windows : "C:\\Windows";
    const std::string native = folder + "\\Sysnative\\cmd.exe";
    if (GetFileAttributesA(native.c_str()) != INVALID_FILE_ATTRIBUTES)
        return native;
    return folder + "\\System32\\cmd.exe";
}

std::string work;  // this check's folder, ending in a backslash
std::string cmd_exe;
std::string bits;  // "64" or "32", as --expect says
std::string by_probe;  // the status that the probe's answer gives: "0" or "1"

std::string numbered(const char* name, std::size_t i, const char* extension)
{
    return work + name + std::to_string(i) + extension;
}

bool read_bytes(const std::string& path, std::string* bytes)
{
    bytes->clear();
    return read_whole_file(path.c_str(), bytes);
}

bool write_bytes(const std::string& path, const std::string& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

std::string system_error(const char* what)
{
    return std::string(what) + ": error " + std::to_string(GetLastError());
}

// A folder of its own with Quorbit.exe and 15 other files in it: a wildcard that were expanded would
// make more than ten arguments there.
std::string make_work(const std::string& exe)
{
    char temp[MAX_PATH];
    const DWORD length = GetTempPathA(MAX_PATH, temp);
    if (length == 0 || length >= MAX_PATH)
        return system_error("GetTempPath");
    work = std::string(temp) + "quorbit_check-" + std::to_string(GetCurrentProcessId()) + "\\";
    if (!CreateDirectoryA(work.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return system_error(("create " + work).c_str());
    if (!CopyFileA(exe.c_str(), (work + "Quorbit.exe").c_str(), FALSE))
        return system_error(("copy " + exe + " into " + work).c_str());
    for (int i = 1; i <= 15; ++i) {
        if (!write_bytes(numbered("file", static_cast<std::size_t>(i), ".txt"), ""))
            return system_error("write the folder's files");
    }
    return "";
}

void remove_work()
{
    if (work.empty())
        return;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((work + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileA((work + found.cFileName).c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(work.c_str());
}

void note_run(DWORD ms)
{
    if (ms > slowest_run_ms)
        slowest_run_ms = ms;
}

// --- Batch files: the command-line table and the idioms ---------------------------------------------

// One check that a line of a batch file makes. Its lines end by writing a status line to its marker file,
// and judge then says what differed ("" when nothing did).
struct batch_item {
    std::string group;
    std::string name;
    std::string lines;
    std::string marker;
    DWORD limit;  // run_limit_ms for each process that its lines start
    bool quorbit_alone;  // the lines run Quorbit.exe and nothing else: a run for the slowest-run figure
    std::string (*judge)(std::size_t index, const std::string& status);
    std::size_t index;
};

// The wall clock in milliseconds, the clock that file times are kept in.
ULONGLONG clock_ms(const FILETIME& time)
{
    ULARGE_INTEGER ticks;
    ticks.LowPart = time.dwLowDateTime;
    ticks.HighPart = time.dwHighDateTime;
    return ticks.QuadPart / 10000;
}

ULONGLONG clock_now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return clock_ms(now);
}

// The status line in a marker file, once cmd.exe has written it whole, and when it wrote it: this process
// may have been busy starting a process of its own meanwhile.
bool marker_status(const std::string& marker, std::string* status, ULONGLONG* written)
{
    std::string bytes;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA((work + marker).c_str(), GetFileExInfoStandard, &data) ||
        !read_bytes(work + marker, &bytes) || bytes.empty() || bytes[bytes.size() - 1] != '\n')
        return false;
    *status = trimmed(bytes);
    *written = clock_ms(data.ftLastWriteTime);
    return true;
}

// cmd.exe /c BATCH in the work folder, its output and errors to a file, in a console of its own with no
// window: what it runs shares that console, as in a batch file, and no window opens on the desktop. (With
// no console at all, each program that cmd.exe starts would get a console of its own, and with it its
// standard handles: Quorbit.exe's output then went there, not to the file it was redirected to.)
bool start_batch(const std::string& batch, const std::string& output, job_process* run)
{
    HANDLE nul = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = inheritable_file((work + output).c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    const std_handles handles = {nul, out, out};
    const bool started = nul != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
                         start_in_job("\"" + cmd_exe + "\" /c " + batch, CREATE_NO_WINDOW, &handles, nullptr,
                                      work.c_str(), run);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    return started;
}

// A series of items run one after another by one cmd.exe, as few Wine process starts as can be, while this
// process does other work: poll() settles what has ended. An item that runs into its limit ends that cmd.exe
// and all it started, and a new cmd.exe goes on after it.
struct lane {
    std::string name;  // for its files: NAME.bat, NAME-cmd.txt
    std::vector<batch_item> items;
    std::size_t next;  // the first item not yet settled
    bool running;
    job_process run;
    ULONGLONG current_since;  // when the current item began (clock_now()), as far as can be told
    DWORD own_limit;  // the current item's, and for the first one after a start, cmd.exe's as well
    DWORD limit;      // own_limit, or what is left of the whole check's time when that is less
};

lane new_lane(const char* name)
{
    lane l;
    l.name = name;
    l.next = 0;
    l.running = false;
    std::memset(&l.run, 0, sizeof l.run);
    l.current_since = 0;
    l.own_limit = 0;
    l.limit = 0;
    return l;
}

void stop_lane(lane* l, const std::string& why)
{
    for (; l->next < l->items.size(); ++l->next)
        report(l->items[l->next].group, l->items[l->next].name, why, 0, l->items[l->next].index);
}

// A cmd.exe for the items from next on.
void start_lane(lane* l)
{
    if (time_left() == 0) {
        stop_lane(l, not_reached());
        return;
    }
    std::string batch = "@echo off\r\n";
    for (std::size_t i = l->next; i < l->items.size(); ++i) {
        DeleteFileA((work + l->items[i].marker).c_str());
        batch += l->items[i].lines;
    }
    if (!write_bytes(work + l->name + ".bat", batch) || !start_batch(l->name + ".bat", l->name + "-cmd.txt", &l->run)) {
        stop_lane(l, system_error(("start " + cmd_exe + " /c " + l->name + ".bat").c_str()));
        return;
    }
    l->running = true;
    l->current_since = clock_now() - since(l->run.started_ms);
    l->own_limit = l->items[l->next].limit + run_limit_ms;
    l->limit = limit_for(l->own_limit);
}

// True once every item of the lane is settled.
bool poll(lane* l)
{
    if (!l->running) {
        if (l->next < l->items.size())
            start_lane(l);
        if (!l->running)
            return true;
    }
    // Whether cmd.exe had ended is asked before the markers are read, so none it wrote is missed.
    const bool ended = WaitForSingleObject(l->run.process.hProcess, 0) == WAIT_OBJECT_0;
    std::string status;
    ULONGLONG written = 0;
    while (l->next < l->items.size() && marker_status(l->items[l->next].marker, &status, &written)) {
        const batch_item& item = l->items[l->next];
        const DWORD ms = static_cast<DWORD>(written > l->current_since ? written - l->current_since : 0);
        // The first item's time holds cmd.exe's start as well.
        if (item.quorbit_alone && l->own_limit == item.limit)
            note_run(ms);
        report(item.group, item.name, item.judge(item.index, status), ms, item.index);
        l->current_since = written > l->current_since ? written : l->current_since;
        if (++l->next < l->items.size()) {
            l->own_limit = l->items[l->next].limit;
            l->limit = limit_for(l->own_limit);
        }
    }
    std::string cut;
    const ULONGLONG now = clock_now();
    const DWORD current_ms = static_cast<DWORD>(now > l->current_since ? now - l->current_since : 0);
    if (l->next < l->items.size() && !ended && current_ms >= l->limit)
        cut = cut_short(l->limit, l->own_limit);
    if (l->next == l->items.size() || ended || !cut.empty()) {
        release(&l->run);
        l->running = false;
        if (l->next < l->items.size()) {
            if (cut.empty()) {
                std::string said;
                read_bytes(work + l->name + "-cmd.txt", &said);
                cut = "cmd.exe ended before this check was done (it wrote " + quoted(said) + ")";
            }
            report(l->items[l->next].group, l->items[l->next].name, cut, current_ms, l->items[l->next].index);
            ++l->next;
        }
    }
    return !l->running && l->next == l->items.size();
}

// The lanes at work while this process does something else; poll_lanes() is called between its waits.
std::vector<lane*> lanes;

bool poll_lanes()
{
    bool all_done = true;
    for (lane* l : lanes)
        all_done = poll(l) && all_done;
    return all_done;
}

// True once each lane's cmd.exe is up: it has settled an item, or has none left.
bool lanes_started()
{
    for (const lane* l : lanes) {
        if (l->next == 0 && l->next < l->items.size())
            return false;
    }
    return true;
}

// Waits up to ms for the handle, settling the lanes' items meanwhile. True when it was signalled.
bool wait_polling(HANDLE handle, DWORD ms)
{
    const DWORD started = GetTickCount();
    for (;;) {
        poll_lanes();
        const DWORD spent = since(started);
        const DWORD step = ms - (spent < ms ? spent : ms);
        if (WaitForSingleObject(handle, step < poll_ms ? step : poll_ms) == WAIT_OBJECT_0)
            return true;
        if (since(started) >= ms)
            return false;
    }
}

// --- The command-line table ------------------------------------------------------------------------

struct cli_case {
    std::string name;
    std::string command;  // as it goes into the batch file, so %% reaches Quorbit.exe as %
    std::string want_status;
    std::string want_output;
};

std::vector<cli_case> cases;

// The table as the Wine tests read it: "status | output | command", each field trimmed; status P is the
// probe's; {bits} in the output becomes 64 or 32; output and command take printf's escapes.
std::vector<cli_case> command_line_cases()
{
    const std::string text(reinterpret_cast<const char*>(cli_cases_text), cli_cases_text_size);
    std::vector<cli_case> table;
    std::size_t line_number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++line_number;
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t bar1 = line.find('|');
        const std::size_t bar2 = bar1 == std::string::npos ? bar1 : line.find('|', bar1 + 1);
        const std::string status = trimmed(line.substr(0, bar1));
        const std::string output = bar1 == std::string::npos ? "" : trimmed(line.substr(bar1 + 1, bar2 - bar1 - 1));
        const std::string command = bar2 == std::string::npos ? "" : trimmed(line.substr(bar2 + 1));
        cli_case c;
        c.name = "cli: Quorbit.exe" + (command.empty() ? "" : " " + command);
        for (const cli_case& earlier : table) {
            if (earlier.name == c.name)
                c.name += " (line " + std::to_string(line_number) + ")";
        }
        c.command = printf_escapes(command);
        c.want_status = status == "P" ? by_probe : status;
        c.want_output = printf_escapes(replaced(output, "{bits}", bits));
        table.push_back(c);
    }
    return table;
}

std::string judge_case(std::size_t i, const std::string& status)
{
    const cli_case& c = cases[i];
    std::string output;
    std::string failure;
    if (status != c.want_status)
        failure = "status " + status + ", want " + c.want_status;
    if (!read_bytes(numbered("out", i, ".txt"), &output))
        failure += std::string(failure.empty() ? "" : "; ") + "no output file";
    else if (output != c.want_output)
        failure += std::string(failure.empty() ? "" : "; ") + "output " + difference(output, c.want_output);
    return failure;
}

// Each case as the Wine tests ran it: a line "Quorbit.exe COMMAND >outN.txt", its status kept after it.
void add_command_line_cases(std::vector<batch_item>* items)
{
    cases = command_line_cases();
    if (cases.empty())
        report("cli", "cli: the case table", "no case in the table built into this exe", 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string n = std::to_string(i);
        items->push_back({"cli", cases[i].name,
                          "Quorbit.exe " + cases[i].command + " >out" + n + ".txt\r\n>rc" + n + ".txt echo %ERRORLEVEL%\r\n",
                          "rc" + n + ".txt", run_limit_ms, true, judge_case, i});
    }
}

// --- Batch idioms ----------------------------------------------------------------------------------

struct idiom {
    const char* file;
    const char* name;
    DWORD processes;  // that it starts: Quorbit.exe, and find, start's console or a second cmd.exe
    std::string batch;
    std::string want;
    const char* wine_cannot;  // why Wine's cmd.exe cannot run it, or null
};

std::vector<idiom> idioms;

std::vector<idiom> batch_idioms()
{
    const std::string verbose = " \xFE Windows version is " + bits + " bit\r\n";
    std::string example = lf_to_crlf(std::string(reinterpret_cast<const char*>(readme_batch_example),
                                                 readme_batch_example_size));
    if (example.size() < 2 || example.compare(example.size() - 2, 2, "\r\n") != 0)
        example += "\r\n";
    return {
        // What follows the example's last line shows that the batch got there: a GOTO to a label that
        // the example lost would end it early.
        {"example", "batch: the README's example, run to its end", 1, example + "ECHO ran to the end\r\n",
         "Windows " + bits + " bit\r\nran to the end\r\n", nullptr},
        {"startwait", "batch: start /wait", 3, "@echo off\r\nstart \"\" /wait Quorbit.exe /v\r\necho status %ERRORLEVEL%\r\n",
         "status " + by_probe + "\r\n", nullptr},
        {"calling", "batch: call", 1, "@echo off\r\ncall Quorbit.exe /v\r\necho status %ERRORLEVEL%\r\n",
         verbose + "status " + by_probe + "\r\n", nullptr},
        // for /f reads the line through code pages (Wine's cmd.exe turns 0xFE into "_"), so the line is
        // compared from its fourth character on; the bytes of the line are the case table's business.
        {"forf", "batch: for /f capturing the /v line", 2,
         "@echo off\r\nfor /f \"delims=\" %%L in ('Quorbit.exe /v') do set \"line=%%L\"\r\necho [%line:~3%]\r\n",
         "[Windows version is " + bits + " bit]\r\n", nullptr},
        {"pipe", "batch: /v through a pipe to find", 2,
         "@echo off\r\nQuorbit.exe /v | find \"Windows version is\"\r\necho status %ERRORLEVEL%\r\n",
         verbose + "status 0\r\n", nullptr},
        // echo keeps the space before ||.
        {"andor", "batch: Quorbit && echo 64 || echo 32", 1, "@echo off\r\nQuorbit.exe && echo 64 || echo 32\r\n",
         bits == "64" ? "64 \r\n" : "32\r\n", "Wine's cmd runs both sides of A && B || C"},
    };
}

std::string judge_idiom(std::size_t i, const std::string&)
{
    std::string got;
    read_bytes(work + idioms[i].file + "-out.txt", &got);
    return got == idioms[i].want ? "" : "output " + difference(got, idioms[i].want);
}

// Each idiom is a batch file of its own, called from the checks' batch file with its output to a file.
// Those that Wine's cmd.exe cannot run are left out under Wine: report_idioms_left_out says so.
void add_batch_idioms(const std::string& wine, std::vector<batch_item>* items)
{
    idioms = batch_idioms();
    for (std::size_t i = 0; i < idioms.size(); ++i) {
        const idiom& it = idioms[i];
        if (!wine.empty() && it.wine_cannot != nullptr)
            continue;
        const std::string file = it.file;
        if (!write_bytes(work + file + ".bat", it.batch)) {
            report("batch", it.name, system_error(("write " + work + file + ".bat").c_str()), 0, i);
            continue;
        }
        items->push_back({"batch", it.name, "call " + file + ".bat >" + file + "-out.txt 2>&1\r\n>" + file +
                                                ".rc echo %ERRORLEVEL%\r\n",
                          file + ".rc", it.processes * run_limit_ms, false, judge_idiom, i});
    }
}

void report_idioms_left_out(const std::string& wine)
{
    for (std::size_t i = 0; i < idioms.size(); ++i) {
        if (!wine.empty() && idioms[i].wine_cannot != nullptr)
            report_skipped("batch", idioms[i].name, std::string("skipped under Wine (") + idioms[i].wine_cannot + ")", i);
    }
}

// --- Hostile launches ------------------------------------------------------------------------------

struct launch_outcome {
    std::string failure;  // could not start, or ended by the limit
    DWORD status;
    std::string output;  // what came through the pipe, when there was one
    DWORD ms;
};

// Quorbit.exe ARGUMENTS from the work folder with no console, with these standard handles; with a
// pipe, what it writes there is read as it comes.
launch_outcome launch_quorbit(const std::string& arguments, const std_handles& handles, HANDLE pipe)
{
    launch_outcome outcome = {"", 0, "", 0};
    if (time_left() == 0) {
        outcome.failure = not_reached();
        return outcome;
    }
    job_process run;
    if (!start_in_job("\"" + work + "Quorbit.exe\" " + arguments, DETACHED_PROCESS, &handles, nullptr, work.c_str(),
                      &run)) {
        outcome.failure = system_error("start Quorbit.exe");
        return outcome;
    }
    const DWORD limit = limit_for(run_limit_ms);
    bool ended = false;
    for (;;) {
        ended = wait_polling(run.process.hProcess, poll_ms);
        DWORD waiting = 0;
        char block[4096];
        while (pipe != nullptr && PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
            DWORD read = 0;
            if (!ReadFile(pipe, block, sizeof block, &read, nullptr) || read == 0)
                break;
            outcome.output.append(block, read);
        }
        if (ended || since(run.started_ms) >= limit)
            break;
    }
    outcome.ms = since(run.started_ms);
    if (ended) {
        GetExitCodeProcess(run.process.hProcess, &outcome.status);
        note_run(outcome.ms);
    } else {
        outcome.failure = cut_short(limit, run_limit_ms);
    }
    release(&run);
    return outcome;
}

std::string status_failure(const launch_outcome& outcome, const std::string& want)
{
    if (!outcome.failure.empty())
        return outcome.failure;
    if (std::to_string(outcome.status) != want)
        return "status " + std::to_string(outcome.status) + ", want " + want;
    return "";
}

// The help as it reaches a redirected output when no key can be read: lines 1 to 39, each ending in CR CR
// LF, then the End prompt, once, and never the title. Checked for its shape; the text itself is the unit
// tests' business. "" when it has that shape.
std::string help_shape(const std::string& help, std::vector<std::string>* lines)
{
    lines->clear();
    std::size_t at = 0;
    for (int i = 1; i <= 39; ++i) {
        const std::size_t end = help.find("\r\r\n", at);
        if (end == std::string::npos)
            return "line " + std::to_string(i) + " does not end in \\r\\r\\n: " + difference(help, "");
        lines->push_back(help.substr(at, end - at));
        at = end + 3;
    }
    if (help.substr(at) != "-- End - ESC to Close --")
        return "after line 39 " + quoted(help.substr(at, 80)) + ", want the End prompt alone";
    if (help.find("Batch tool to detect if Windows is 64-bit or not") == std::string::npos ||
        help.find("           Quorbit v") != std::string::npos)
        return "lines 1 to 39 are not the help's body: " + difference(help, "");
    return "";
}

std::string no_console_help;  // /? as written to a file with no console, once it has the right shape

// Quorbit.exe /? with no console, its output to a file, which outcome.output then holds.
launch_outcome help_to_file(const std::string& path)
{
    HANDLE nul = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE file = inheritable_file(path.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    launch_outcome outcome = {"could not open " + path + " or NUL", 0, "", 0};
    if (nul != INVALID_HANDLE_VALUE && file != INVALID_HANDLE_VALUE)
        outcome = launch_quorbit("/?", {nul, file, file}, nullptr);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    read_bytes(path, &outcome.output);
    return outcome;
}

// Every launch is DETACHED_PROCESS: no console at all, so /? can read no key and must end by itself. (/v
// to a file and through a pipe are the case table's and the pipe idiom's, through cmd.exe.)
void check_launches()
{
    HANDLE invalid = INVALID_HANDLE_VALUE;
    for (const char* arguments : {"/v", "/?"}) {
        const std::string want = std::string(arguments) == "/v" ? by_probe : "0";
        const std::string prefix = "launch, no console: Quorbit.exe " + std::string(arguments);
        const std_handles closed = {nullptr, nullptr, nullptr};
        const launch_outcome with_closed = launch_quorbit(arguments, closed, nullptr);
        report("launch", prefix + ", standard handles closed", status_failure(with_closed, want), with_closed.ms);
        const std_handles bad = {invalid, invalid, invalid};
        const launch_outcome with_invalid = launch_quorbit(arguments, bad, nullptr);
        report("launch", prefix + ", standard handles invalid", status_failure(with_invalid, want), with_invalid.ms);
    }

    // /? to a file, then through a pipe whose reader this process is: the help once, the same both times.
    const launch_outcome to_file = help_to_file(work + "launch-out.txt");
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE nul = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    launch_outcome to_pipe = {system_error("CreatePipe"), 0, "", 0};
    if (CreatePipe(&reader, &writer, &inherit, 65536)) {
        SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
        to_pipe = launch_quorbit("/?", {nul, writer, writer}, reader);
        CloseHandle(writer);
        CloseHandle(reader);
    }
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);

    std::vector<std::string> lines;
    std::string failure = status_failure(to_file, "0");
    std::string shape;
    if (failure.empty() && !(shape = help_shape(to_file.output, &lines)).empty())
        failure = "the help written " + shape;
    if (failure.empty())
        no_console_help = to_file.output;
    report("launch", "launch, no console: Quorbit.exe /?, output to a file", failure, to_file.ms);
    failure = status_failure(to_pipe, "0");
    if (failure.empty() && !(shape = help_shape(to_pipe.output, &lines)).empty())
        failure = "the help written " + shape;
    if (failure.empty() && !no_console_help.empty() && to_pipe.output != no_console_help)
        failure = "the help through a pipe differs from the one to a file: " + difference(to_pipe.output, no_console_help);
    report("launch", "launch, no console: Quorbit.exe /?, output to a pipe", failure, to_pipe.ms);
}

// --- The help in a console of its own --------------------------------------------------------------

const WORD user_colours = 0x1E;  // yellow on blue, as "color 1E" sets: not the help's own 0x07
const char more_prompt[] = "-- More (ESC quits) --";
const char end_prompt[] = "-- End - ESC to Close --";

struct screen {
    int width;
    int height;
    std::vector<CHAR_INFO> cells;
    int cursor_x;
    int cursor_y;
    WORD attribute;
};

// The console's visible window, cursor relative to it.
bool read_screen(HANDLE console, screen* s)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console, &info))
        return false;
    s->width = info.srWindow.Right - info.srWindow.Left + 1;
    s->height = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (s->width <= 0 || s->height <= 0 || s->width > 500 || s->height > 500)
        return false;
    s->cells.assign(static_cast<std::size_t>(s->width * s->height), CHAR_INFO());
    const COORD size = {static_cast<SHORT>(s->width), static_cast<SHORT>(s->height)};
    const COORD origin = {0, 0};
    SMALL_RECT region = info.srWindow;
    if (!ReadConsoleOutputA(console, s->cells.data(), size, origin, &region))
        return false;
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

struct expected_screen {
    std::vector<std::string> text;
    std::vector<std::string> attributes;
    int cursor_x;
    int cursor_y;
    WORD attribute;
};

void expect_row(expected_screen* e, int width, const std::string& text, WORD text_attribute, WORD rest)
{
    e->text.push_back(text + std::string(static_cast<std::size_t>(width) - text.size(), ' '));
    e->attributes.push_back(runs({{text_attribute, static_cast<int>(text.size())}, {rest, width - static_cast<int>(text.size())}}));
}

// The first screen of a window of `height` rows, cleared in `cleared`: the title bar (line 0, padded to 79
// columns, in 0x4F), lines 1 to page - 1 in 0x07, the More prompt on row `page`, the cursor after it; the
// page height is height - 2.
expected_screen first_screen(const std::vector<std::string>& help, int width, int height, WORD cleared)
{
    const int page = height - 2;
    expected_screen e;
    std::string title = help[0] + std::string(79 - help[0].size(), ' ');
    e.text.push_back(title + std::string(static_cast<std::size_t>(width) - title.size(), ' '));
    e.attributes.push_back(runs({{0x4F, 79}, {cleared, width - 79}}));
    for (int line = 1; line < page; ++line)
        expect_row(&e, width, help[static_cast<std::size_t>(line)], 0x07, cleared);
    expect_row(&e, width, more_prompt, 0x07, cleared);
    while (static_cast<int>(e.text.size()) < height)
        expect_row(&e, width, "", cleared, cleared);
    e.cursor_x = static_cast<int>(std::strlen(more_prompt));
    e.cursor_y = page;
    e.attribute = 0x07;
    return e;
}

// After Page Down at the first More prompt: a screen cleared in 0x07 with lines `page` to 39 and the End
// prompt in 0x70 after them, the cursor after it and 0x07 set again.
expected_screen end_screen(const std::vector<std::string>& help, int width, int height)
{
    const int page = height - 2;
    expected_screen e;
    for (int line = page; line <= 39; ++line)
        expect_row(&e, width, help[static_cast<std::size_t>(line)], 0x07, 0x07);
    e.cursor_y = static_cast<int>(e.text.size());
    expect_row(&e, width, end_prompt, 0x70, 0x07);
    while (static_cast<int>(e.text.size()) < height)
        expect_row(&e, width, "", 0x07, 0x07);
    e.cursor_x = static_cast<int>(std::strlen(end_prompt));
    e.attribute = 0x07;
    return e;
}

// What differs: up to three rows, then the cursor and the current attribute. "" when nothing does.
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
            failure += std::string(failure.empty() ? "" : "; ") + "row " + std::to_string(y + 1) + " " + row;
            ++rows;
        }
    }
    char item[96];
    if (s.cursor_x != e.cursor_x || s.cursor_y != e.cursor_y) {
        std::snprintf(item, sizeof item, "cursor at column %d row %d, want column %d row %d", s.cursor_x + 1,
                      s.cursor_y + 1, e.cursor_x + 1, e.cursor_y + 1);
        failure += std::string(failure.empty() ? "" : "; ") + item;
    }
    if (s.attribute != e.attribute) {
        std::snprintf(item, sizeof item, "current attribute %02X, want %02X", s.attribute, e.attribute);
        failure += std::string(failure.empty() ? "" : "; ") + item;
    }
    return failure;
}

// Polls the screen until the pager waits at a prompt: its text on the expected row, the cursor just after it,
// and the attribute it waits with (after the End prompt it sets 0x07 again before it reads the key). False
// when that did not come within the limit (or the process ended first); s is the last screen read.
bool wait_for_prompt(HANDLE console, HANDLE process, const expected_screen& e, DWORD limit, screen* s)
{
    const DWORD started = GetTickCount();
    for (;;) {
        if (read_screen(console, s) && s->height == static_cast<int>(e.text.size()) && s->cursor_x == e.cursor_x &&
            s->cursor_y == e.cursor_y && s->attribute == e.attribute &&
            row_text(*s, e.cursor_y).compare(0, static_cast<std::size_t>(e.cursor_x),
                                             e.text[static_cast<std::size_t>(e.cursor_y)], 0,
                                             static_cast<std::size_t>(e.cursor_x)) == 0)
            return true;
        if (since(started) >= limit || wait_polling(process, 20))
            return false;
    }
}

void press(HANDLE input, WORD virtual_key, char character, DWORD control_state)
{
    type_key(input, virtual_key, static_cast<WORD>(MapVirtualKeyA(virtual_key, 0)), character, control_state);
}

// The title line, from the exe's own bytes: it goes only to the console, never to a redirected output.
std::string title_line(const std::string& exe)
{
    std::string bytes;
    read_bytes(exe, &bytes);
    const std::size_t at = bytes.find("           Quorbit v");
    if (at == std::string::npos)
        return "";
    const std::size_t end = bytes.find('\0', at);
    const std::string title = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return title.size() <= 79 ? title : "";
}

struct console_steps {
    const char* names[4];
    int done;
};

void step(console_steps* steps, const std::string& failure, DWORD ms)
{
    report("console", steps->names[steps->done++], failure, ms);
}

void fail_remaining(console_steps* steps, const std::string& why)
{
    while (steps->done < 4)
        step(steps, why, 0);
}

// The steps once this process is attached to the help's console. The job is left alone here: it holds the
// console's own host as well, and ending that while attached to its console would end this process too.
void drive_help(console_steps* steps, const job_process* run, const std::vector<std::string>& help)
{
    HANDLE console = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    HANDLE input = open_console_input();
    screen s = {0, 0, {}, 0, 0, 0};
    if (console == INVALID_HANDLE_VALUE || input == INVALID_HANDLE_VALUE || !read_screen(console, &s)) {
        fail_remaining(steps, system_error("open and read the console's CONOUT$ and CONIN$"));
        return;
    }
    if (s.width < 80 || s.height < 23 || s.height > 41) {
        fail_remaining(steps, "the console's window is " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                                  ": the check needs 80 columns or more and 23 to 41 rows");
        return;
    }
    DWORD step_started = GetTickCount();
    DWORD limit = limit_for(run_limit_ms);
    const expected_screen first = first_screen(help, s.width, s.height, user_colours);
    if (!wait_for_prompt(console, run->process.hProcess, first, limit, &s)) {
        fail_remaining(steps, "no More prompt on row " + std::to_string(first.cursor_y + 1) + " " +
                                  within(limit, run_limit_ms) + ": " + screen_difference(s, first));
        return;
    }
    // No key has been typed yet, so the help is not reading one: the input mode is still the console's own.
    DWORD mode_before = 0;
    GetConsoleMode(input, &mode_before);
    step(steps, screen_difference(s, first), since(step_started));

    step_started = GetTickCount();
    limit = limit_for(run_limit_ms);
    press(input, VK_NEXT, 0, ENHANCED_KEY);
    const expected_screen last = end_screen(help, s.width, s.height);
    if (!wait_for_prompt(console, run->process.hProcess, last, limit, &s)) {
        fail_remaining(steps, "no End prompt on row " + std::to_string(last.cursor_y + 1) + " " +
                                  within(limit, run_limit_ms) + " after Page Down: " + screen_difference(s, last));
        return;
    }
    step(steps, screen_difference(s, last), since(step_started));

    step_started = GetTickCount();
    limit = limit_for(run_limit_ms);
    press(input, VK_ESCAPE, 27, 0);
    DWORD status = 0;
    if (!wait_polling(run->process.hProcess, limit) || !GetExitCodeProcess(run->process.hProcess, &status)) {
        fail_remaining(steps, "ESC at the End prompt: " + cut_short(limit, run_limit_ms));
        return;
    }
    step(steps, status == 0 ? "" : "status " + std::to_string(status) + ", want 0", since(step_started));

    // This process keeps the console alive after the help has ended.
    DWORD mode_after = 0;
    GetConsoleMode(input, &mode_after);
    std::string failure;
    char item[96];
    if (!read_screen(console, &s) || s.attribute != user_colours) {
        std::snprintf(item, sizeof item, "text attribute %02X, want %02X", s.attribute, user_colours);
        failure = item;
    }
    if (mode_after != mode_before) {
        std::snprintf(item, sizeof item, "input mode %lX, want %lX", static_cast<unsigned long>(mode_after),
                      static_cast<unsigned long>(mode_before));
        failure += std::string(failure.empty() ? "" : "; ") + item;
    }
    step(steps, failure, 0);
    CloseHandle(console);
    CloseHandle(input);
}

void check_console(const std::string& exe)
{
    console_steps steps = {{"console: Quorbit.exe /?, first screen: title bar, help lines, More prompt",
                            "console: Page Down to the rest of the help and the End prompt",
                            "console: ESC at the End prompt ends it with status 0",
                            "console: text attribute and input mode as before"},
                           0};
    if (time_left() == 0) {
        fail_remaining(&steps, not_reached());
        return;
    }
    std::vector<std::string> help;
    const std::string title = title_line(exe);
    std::string shape = help_shape(no_console_help, &help);
    if (title.empty() || !shape.empty()) {
        fail_remaining(&steps, title.empty() ? "no title line (11 spaces, \"Quorbit v\") in " + exe
                                             : "no help text to compare with: written with no console, " + shape);
        return;
    }
    help.insert(help.begin(), title);

    // An 80x25 window over a buffer of that size, cleared in the user's colours, not raised over the desktop.
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.dwFlags = STARTF_USECOUNTCHARS | STARTF_USEFILLATTRIBUTE | STARTF_USESHOWWINDOW;
    startup.dwXCountChars = 80;
    startup.dwYCountChars = 25;
    startup.dwFillAttribute = user_colours;
    startup.wShowWindow = SW_SHOWNOACTIVATE;
    char title_of_window[] = "quorbit_check: Quorbit.exe /?";
    startup.lpTitle = title_of_window;

    // This process leaves its own console meanwhile; it prints its results only once it is back.
    CONSOLE_SCREEN_BUFFER_INFO own;
    const bool had_console = GetConsoleWindow() != nullptr;
    const bool output_was_console = GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &own) != 0;
    std::fflush(stdout);

    job_process run;
    const DWORD started = GetTickCount();
    if (!start_in_job("\"" + work + "Quorbit.exe\" /?", CREATE_NEW_CONSOLE, nullptr, &startup, work.c_str(), &run)) {
        fail_remaining(&steps, system_error("start Quorbit.exe /? in a new console"));
    } else {
        FreeConsole();
        const DWORD limit = limit_for(run_limit_ms);
        bool attached = false;
        while (!(attached = AttachConsole(run.process.dwProcessId) != 0) && since(started) < limit &&
               !wait_polling(run.process.hProcess, 10)) {
        }
        if (attached) {
            drive_help(&steps, &run, help);
        } else {
            DWORD status = STILL_ACTIVE;
            GetExitCodeProcess(run.process.hProcess, &status);
            fail_remaining(&steps, "could not attach to the console of Quorbit.exe /? " + within(limit, run_limit_ms) +
                                       " (" + system_error("AttachConsole") +
                                       (status == STILL_ACTIVE ? "" : "; it ended with status " + std::to_string(status)) +
                                       ")");
        }
        FreeConsole();
        release(&run);
    }

    // Back to where this process's output goes.
    if (had_console && !AttachConsole(ATTACH_PARENT_PROCESS))
        AllocConsole();
    if (output_was_console && std::freopen("CONOUT$", "w", stdout) == nullptr)
        SetLastError(0);
}

// --- Report ----------------------------------------------------------------------------------------

bool write_junit(const std::string& path, const std::string& expect, const std::string& wine, DWORD ms)
{
    int failures = 0;
    int skips = 0;
    for (const result& r : results) {
        failures += r.kind == verdict::fail ? 1 : 0;
        skips += r.kind == verdict::skipped ? 1 : 0;
    }
    char number[64];
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    std::snprintf(number, sizeof number, "%.3f", ms / 1000.0);
    xml += "  <testsuite name=\"quorbit_check\" tests=\"" + std::to_string(results.size()) + "\" failures=\"" +
           std::to_string(failures) + "\" errors=\"0\" skipped=\"" + std::to_string(skips) + "\" time=\"" + number +
           "\">\n";
    xml += "    <properties>\n      <property name=\"expect\" value=\"" + expect + "\"/>\n      <property name=\"cmd\" value=\"" +
           xml_escaped(cmd_exe) + "\"/>\n      <property name=\"wine\" value=\"" + xml_escaped(wine) + "\"/>\n    </properties>\n";
    for (const result& r : results) {
        std::snprintf(number, sizeof number, "%.3f", r.ms / 1000.0);
        xml += "    <testcase classname=\"quorbit_check." + r.group + "\" name=\"" + xml_escaped(r.name) + "\" time=\"" +
               number + "\"";
        if (r.kind == verdict::ok) {
            xml += "/>\n";
        } else {
            const char* element = r.kind == verdict::fail ? "failure" : "skipped";
            xml += ">\n      <" + std::string(element) + " message=\"" + xml_escaped(r.detail) + "\"/>\n    </testcase>\n";
        }
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return write_bytes(path, xml);
}

int usage(const char* why)
{
    std::fprintf(stderr,
                 "quorbit_check: %s\nusage: quorbit_check.exe --expect 64|32 [--junit FILE] [--only GROUP[,GROUP...]] "
                 "[--deadline SECONDS] [--run-limit SECONDS] PATH\\TO\\Quorbit.exe\n"
                 "  groups: cli, batch, launch, console (all by default)\n"
                 "  --deadline: no work starts after it (50 s by default, so the check ends within 60 s)\n"
                 "  --run-limit: the limit of one run of Quorbit.exe (15 s by default)\n",
                 why);
    return 2;
}

bool chosen(const std::string& only, const char* group)
{
    if (only.empty())
        return true;
    const std::string list = "," + only + ",";
    return list.find("," + std::string(group) + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string expect;
    std::string junit;
    std::string only;
    std::string exe;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--expect" || argument == "--junit" || argument == "--only") && i + 1 < argc) {
            (argument == "--expect" ? expect : argument == "--junit" ? junit : only) = argv[++i];
        } else if ((argument == "--deadline" || argument == "--run-limit") && i + 1 < argc) {
            const std::string seconds = argv[++i];
            if (seconds.empty() || seconds.size() > 4 || seconds.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(seconds) == 0)
                return usage((argument + " wants a number of seconds from 1 to 9999, not " + seconds).c_str());
            (argument == "--deadline" ? whole_check_ms : run_limit_ms) = static_cast<DWORD>(std::stoul(seconds)) * 1000;
        } else if (argument.compare(0, 2, "--") == 0 || !exe.empty()) {
            return usage(("unexpected argument " + argument).c_str());
        } else {
            exe = argument;
        }
    }
    if (expect != "64" && expect != "32")
        return usage("--expect 64 or --expect 32 says which answer is right on this machine");
    if (exe.empty())
        return usage("no Quorbit.exe given");
    const std::string groups = ",cli,batch,launch,console,";
    for (std::size_t at = 0; at < only.size();) {
        const std::size_t end = only.find(',', at) == std::string::npos ? only.size() : only.find(',', at);
        if (groups.find("," + only.substr(at, end - at) + ",") == std::string::npos)
            return usage(("no group " + only.substr(at, end - at)).c_str());
        at = end + 1;
    }

    check_started = GetTickCount();
    bits = expect;
    by_probe = expect == "64" ? "0" : "1";
    cmd_exe = machine_cmd();
    const std::string wine = wine_version();
    std::printf("quorbit_check: %s, expecting %s-bit Windows; batch files run by %s%s\n", exe.c_str(), bits.c_str(),
                cmd_exe.c_str(), wine.empty() ? "" : ("; under Wine " + wine).c_str());

    const std::string trouble = make_work(exe);
    if (!trouble.empty()) {
        report("setup", "setup: a work folder with a copy of Quorbit.exe", trouble, 0);
    } else {
        // The case table, then the idioms, in two cmd.exes beside the launches: under Wine, starting processes
        // is what takes the time, and one at a time would leave a processor idle. Each cmd.exe gets half of
        // the process starts.
        std::vector<batch_item> items;
        if (chosen(only, "cli"))
            add_command_line_cases(&items);
        if (chosen(only, "batch"))
            add_batch_idioms(wine, &items);
        DWORD weight = 0;
        for (const batch_item& item : items)
            weight += item.limit;
        lane halves[2] = {new_lane("checks1"), new_lane("checks2")};
        DWORD first_half = 0;
        for (const batch_item& item : items) {
            halves[first_half < weight / 2 ? 0 : 1].items.push_back(item);
            if (first_half < weight / 2)
                first_half += item.limit;
        }
        lanes.push_back(&halves[0]);
        lanes.push_back(&halves[1]);
        // The launches start once the cmd.exes are up: all those process starts at once made each of them slow
        // enough, on a loaded machine, to run into its limit.
        while (!poll_lanes() && !lanes_started())
            Sleep(poll_ms);
        if (chosen(only, "launch"))
            check_launches();
        if (chosen(only, "console")) {
            // The help as the exe writes it with no console, for the screens to be compared with.
            if (no_console_help.empty() && time_left() > 0)
                no_console_help = help_to_file(work + "help.txt").output;
            check_console(exe);
        }
        while (!poll_lanes())
            Sleep(poll_ms);
        lanes.clear();
        report_idioms_left_out(wine);
    }
    remove_work();

    std::stable_sort(results.begin(), results.end(), [](const result& a, const result& b) {
        return group_rank(a.group) != group_rank(b.group) ? group_rank(a.group) < group_rank(b.group) : a.place < b.place;
    });
    int counts[3] = {0, 0, 0};
    for (const result& r : results) {
        ++counts[static_cast<int>(r.kind)];
        if (r.kind == verdict::ok)
            std::printf("ok %s\n", r.name.c_str());
        else
            std::printf("%s %s: %s\n", r.kind == verdict::fail ? "FAIL" : "skipped", r.name.c_str(), r.detail.c_str());
    }
    const DWORD ms = since(check_started);
    std::printf("quorbit_check: slowest run of Quorbit.exe %lu ms (limit of one run %lu ms); %lu ms in all\n",
                static_cast<unsigned long>(slowest_run_ms), static_cast<unsigned long>(run_limit_ms),
                static_cast<unsigned long>(ms));
    std::printf("%d passed, %d failed, %d skipped\n", counts[0], counts[1], counts[2]);
    if (!junit.empty() && !write_junit(junit, expect, wine, ms)) {
        std::printf("quorbit_check: could not write %s\n", junit.c_str());
        return 1;
    }
    return counts[1] == 0 && counts[0] > 0 ? 0 : 1;
}
