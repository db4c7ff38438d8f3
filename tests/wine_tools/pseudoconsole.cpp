// Test-only: the help in a pseudoconsole (CreatePseudoConsole), driven as a terminal drives one: keys go into its
// input pipe as escape sequences, its output pipe is drained all the time, and a process inside it (this program
// again, started with pty_client_switch) starts the help there and reads back its screen and its input.
//
// The screen is read from the pseudoconsole's own buffer (ReadConsoleOutput from inside), not modelled from the
// output stream. The buffer is what the pseudoconsole renders from, so a fault of the help shows in both, and the
// buffer gives every cell with its attribute and the cursor, compared with the same expected screens as a console
// window of its own. The stream is the pseudoconsole's rendering, and that differs by host: Wine's writes each byte
// of a one-byte WriteConsoleA as a frame of its own wrapped in cursor hide/show, Windows' repaints by frames, and
// either may move the cursor or erase in ways of its own. A model would need a terminal emulator that follows every
// host's choices: a second thing that could be wrong.
#include "pseudoconsole.h"

#include "check_core.h"
#include "help_screens.h"
#include "launch.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The terminal's size, which the expected screens follow.
const COORD pty_size = {80, 25};

// --- What passes between the checker and the process inside ------------------------------------------
//
// One line each way, each led by a number: a request's, which its answer repeats, so that an answer that came
// too late is never taken for the next one's. Once connected, the process inside sends "0 handles IN OUT ERR", the
// kinds of the standard handles it was given, then answers each request with one line:
//   screen              "screen WIDTH HEIGHT ATTRIBUTE" of its console's window
//   keys MS             waits up to MS for input, then takes all that is queued: "keys RECORD..."
//   start PATH          starts "PATH" /? with the console's input and screen buffer as its standard handles:
//                       "started", or "failed WHY"
//   mark                writes a mark into the window's bottom right cell, which every screen of the help leaves
//                       blank: "marked"
//   wait FROM ATTR MS   waits up to MS for the prompt of the screen that the help shows from help line FROM on,
//                       cleared in ATTR, on a screen drawn again since the last mark: "ok DIFFERENCE" once it stands
//                       (DIFFERENCE is empty when the whole screen is right), else "no STATUS DIFFERENCE" (STATUS is
//                       "running" or the help's exit status)
//   exit MS             waits up to MS for the help to end: "status N", or "running"
//   peek                what the input holds, left in place: "peek RECORD..."
// A RECORD is dVK.SCAN.CHAR.STATE for a key pressed (hex), u... for one let go, eTYPE for another event.

std::string record_code(const INPUT_RECORD& record)
{
    char text[48];
    if (record.EventType != KEY_EVENT) {
        std::snprintf(text, sizeof text, "e%u", static_cast<unsigned>(record.EventType));
        return text;
    }
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    std::snprintf(text, sizeof text, "%c%X.%X.%X.%lX", key.bKeyDown ? 'd' : 'u', key.wVirtualKeyCode,
                  key.wVirtualScanCode, static_cast<unsigned char>(key.uChar.AsciiChar),
                  static_cast<unsigned long>(key.dwControlKeyState));
    return text;
}

struct key_record {
    bool key;  // false for any other event
    bool down;
    unsigned virtual_key;
    unsigned scan_code;
    unsigned character;
    unsigned long state;
};

std::vector<key_record> parse_records(const std::string& codes)
{
    std::vector<key_record> records;
    for (std::size_t at = 0; at < codes.size();) {
        const std::size_t end = codes.find(' ', at) == std::string::npos ? codes.size() : codes.find(' ', at);
        const std::string code = codes.substr(at, end - at);
        at = end + 1;
        if (code.empty())
            continue;
        key_record r = {false, code[0] == 'd', 0, 0, 0, 0};
        r.key = (code[0] == 'd' || code[0] == 'u') &&
                std::sscanf(code.c_str() + 1, "%x.%x.%x.%lx", &r.virtual_key, &r.scan_code, &r.character, &r.state) == 4;
        records.push_back(r);
    }
    return records;
}

std::string describe(const key_record& r)
{
    char text[96];
    std::snprintf(text, sizeof text, "VK %02X, scan code %02X, character %02X, control state %04lX", r.virtual_key,
                  r.scan_code, r.character, r.state);
    return text;
}

// The first word of a line, and what follows it.
std::string word(const std::string& line)
{
    return line.substr(0, line.find(' '));
}

std::string after_word(const std::string& line)
{
    const std::size_t space = line.find(' ');
    return space == std::string::npos ? "" : line.substr(space + 1);
}

// --- Keys, as a terminal writes them -----------------------------------------------------------------

struct terminal_key {
    const char* shown;
    const char* bytes;
    // What Windows' pseudoconsole queues for it, on paper (conhost's InputStateMachineEngine in the terminal
    // project: the CSI forms of the navigation keys as enhanced keys since 2020, the SS3 form with no modifier
    // state at all, a lone ESC as VK_ESCAPE with its character).
    WORD virtual_key;
    DWORD enhanced;
    unsigned character;
};

enum key_name { page_down, page_up, home, down_csi, down_ss3, escape, key_count };

const terminal_key terminal_keys[key_count] = {
    {"Page Down (ESC [ 6 ~)", "\x1b[6~", VK_NEXT, ENHANCED_KEY, 0},
    {"Page Up (ESC [ 5 ~)", "\x1b[5~", VK_PRIOR, ENHANCED_KEY, 0},
    {"Home (ESC [ H)", "\x1b[H", VK_HOME, ENHANCED_KEY, 0},
    {"Down (ESC [ B)", "\x1b[B", VK_DOWN, ENHANCED_KEY, 0},
    {"Down (ESC O B)", "\x1bOB", VK_DOWN, 0, 0},
    {"ESC", "\x1b", VK_ESCAPE, 0, 27},
};

// The key itself among its records: the first pressed that is not a Shift, Ctrl or Alt around it.
const key_record* pressed_key(const std::vector<key_record>& records)
{
    for (const key_record& r : records) {
        if (r.key && r.down && r.virtual_key != VK_SHIFT && r.virtual_key != VK_CONTROL && r.virtual_key != VK_MENU)
            return &r;
    }
    return nullptr;
}

// "" when the records hold the key as Windows' pseudoconsole queues it; otherwise what they hold instead.
std::string unlike_windows(const terminal_key& key, const std::vector<key_record>& records)
{
    char want[96];
    std::snprintf(want, sizeof want, "VK %02X %s ENHANCED_KEY, character %02X", key.virtual_key,
                  key.enhanced != 0 ? "with" : "without", key.character);
    const key_record* r = pressed_key(records);
    if (r == nullptr)
        return std::string(key.shown) + " queued no key press, where Windows' queues " + want;
    if (r->virtual_key == key.virtual_key && (r->state & ENHANCED_KEY) == key.enhanced && r->character == key.character)
        return "";
    std::string why;
    if (key.enhanced != 0 && (r->state & ENHANCED_KEY) == 0)
        why = ": the key table reads a navigation key without ENHANCED_KEY as the numeric keypad's";
    else if (key.character != 0 && r->character != key.character)
        why = ": the key table knows ESC by its character";
    return std::string(key.shown) + " queued " + describe(*r) + ", where Windows' queues " + want + why;
}

// --- Inside the pseudoconsole --------------------------------------------------------------------------

bool read_line(HANDLE pipe, std::string* pending, std::string* line)
{
    for (;;) {
        const std::size_t end = pending->find('\n');
        if (end != std::string::npos) {
            *line = pending->substr(0, end);
            pending->erase(0, end + 1);
            return true;
        }
        char block[512];
        DWORD read = 0;
        if (!ReadFile(pipe, block, sizeof block, &read, nullptr) || read == 0)
            return false;
        pending->append(block, read);
    }
}

bool write_line(HANDLE pipe, const std::string& line)
{
    const std::string bytes = line + "\n";
    DWORD written = 0;
    return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
}

std::string handle_kind(HANDLE handle)
{
    DWORD mode = 0;
    if (handle == nullptr)
        return "null";
    if (handle == INVALID_HANDLE_VALUE)
        return "invalid";
    if (GetConsoleMode(handle, &mode))
        return "console";
    switch (GetFileType(handle)) {
    case FILE_TYPE_DISK:
        return "file";
    case FILE_TYPE_PIPE:
        return "pipe";
    case FILE_TYPE_CHAR:
        return "character-device";
    default:
        return "unknown";
    }
}

// The input's records, " CODE" each; take: read them out of the input, else leave them there.
std::string queued_records(HANDLE input, bool take)
{
    std::string codes;
    DWORD count = 0;
    if (!GetNumberOfConsoleInputEvents(input, &count) || count == 0)
        return codes;
    std::vector<INPUT_RECORD> records(count);
    DWORD got = 0;
    const BOOL read = take ? ReadConsoleInputA(input, records.data(), count, &got)
                           : PeekConsoleInputA(input, records.data(), count, &got);
    for (DWORD i = 0; read && i < got && i < count; ++i)
        codes += " " + record_code(records[i]);
    return codes;
}

std::string help_status(HANDLE help)
{
    DWORD status = 0;
    if (help == nullptr || WaitForSingleObject(help, 0) != WAIT_OBJECT_0 || !GetExitCodeProcess(help, &status))
        return "running";
    return std::to_string(status);
}

struct client_state {
    HANDLE input;
    HANDLE output;
    HANDLE help;
};

std::string answer_wait(client_state* c, const std::string& what)
{
    screen s = {0, 0, {}, 0, 0, 0};
    if (c->help == nullptr || !read_screen(c->output, &s) || s.width != pty_size.X || s.height != pty_size.Y)
        return "no " + help_status(c->help) + " the help was not started, or the window is not the terminal's size";
    int from = 0;
    unsigned cleared = 0;
    unsigned long limit = 0;
    if (std::sscanf(what.c_str(), "%d %x %lu", &from, &cleared, &limit) != 3)
        return "no " + help_status(c->help) + " no screen was asked for";
    pager_place place = {false, 0, 0};
    const expected_screen e = page_screen(s.width, s.height, from, static_cast<WORD>(cleared), &place);
    if (wait_for_redraw(c->output, c->help, e, limit, &s))
        return "ok " + screen_difference(s, e);
    return "no " + help_status(c->help) + " " + screen_difference(s, e);
}

std::string answer(client_state* c, const std::string& request)
{
    const std::string verb = word(request);
    const std::string rest = after_word(request);
    if (verb == "screen") {
        screen s = {0, 0, {}, 0, 0, 0};
        char text[64];
        const bool read = read_screen(c->output, &s);
        std::snprintf(text, sizeof text, "screen %d %d %X", read ? s.width : 0, read ? s.height : 0, read ? s.attribute : 0);
        return text;
    }
    if (verb == "keys") {
        const ULONGLONG started = now_ms();
        const DWORD limit = std::strtoul(rest.c_str(), nullptr, 10);
        DWORD count = 0;
        // A key's records are queued together, so once one is there, all of that key's are.
        while ((!GetNumberOfConsoleInputEvents(c->input, &count) || count == 0) && since(started) < limit)
            Sleep(10);
        return "keys" + queued_records(c->input, true);
    }
    if (verb == "start") {
        // Handles that Quorbit.exe inherits, as a shell in this console hands on its own: the console's input
        // and its screen buffer, opened by name, since under Wine this process may have been given none.
        HANDLE in = inheritable_file("CONIN$", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        HANDLE out = inheritable_file("CONOUT$", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        PROCESS_INFORMATION process;
        std::string reply = "started";
        if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE)
            reply = "failed " + system_error("open CONIN$ and CONOUT$");
        else if (!start("\"" + rest + "\" /?", 0, in, out, &process))
            reply = "failed " + system_error("CreateProcess");
        else {
            CloseHandle(process.hThread);
            c->help = process.hProcess;
        }
        if (in != INVALID_HANDLE_VALUE)
            CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE)
            CloseHandle(out);
        return reply;
    }
    if (verb == "wait")
        return answer_wait(c, rest);
    if (verb == "mark") {
        put_mark(c->output);
        return "marked";
    }
    if (verb == "exit") {
        if (c->help != nullptr)
            WaitForSingleObject(c->help, std::strtoul(rest.c_str(), nullptr, 10));
        const std::string status = help_status(c->help);
        return status == "running" ? status : "status " + status;
    }
    if (verb == "peek")
        return "peek" + queued_records(c->input, false);
    return "unknown request " + verb;
}

}  // namespace

int run_pty_client(const char* pipe_name)
{
    HANDLE pipe = CreateFileA(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return 1;
    // The standard handles as the system gave them, before anything here could change them.
    std::string line = "handles " + handle_kind(GetStdHandle(STD_INPUT_HANDLE)) + " " +
                       handle_kind(GetStdHandle(STD_OUTPUT_HANDLE)) + " " + handle_kind(GetStdHandle(STD_ERROR_HANDLE));
    client_state c = {open_console_input(),
                      CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr),
                      nullptr};
    std::string pending;
    // Until the checker closes the pipe, or its job ends this process.
    for (bool go_on = write_line(pipe, "0 " + line); go_on && read_line(pipe, &pending, &line);)
        go_on = write_line(pipe, word(line) + " " + answer(&c, after_word(line)));
    if (c.help != nullptr)
        CloseHandle(c.help);
    CloseHandle(c.input);
    CloseHandle(c.output);
    CloseHandle(pipe);
    return 0;
}

namespace {

// --- The terminal's side ---------------------------------------------------------------------------

typedef void* pseudoconsole_handle;
typedef HRESULT(WINAPI* create_pseudoconsole_function)(COORD, HANDLE, HANDLE, DWORD, pseudoconsole_handle*);
typedef void(WINAPI* close_pseudoconsole_function)(pseudoconsole_handle);
// ProcThreadAttributeValue(ProcThreadAttributePseudoConsole, FALSE, TRUE, FALSE), as Windows 10 1809's SDK has it.
const DWORD_PTR pseudoconsole_attribute = 0x00020016;

// The output pipe, read on a thread of its own from the pseudoconsole's start to its end: a pseudoconsole whose
// output pipe is full stops, and before Windows 11 24H2 ClosePseudoConsole waits until its output has been read.
// It lives as long as the process, since a pseudoconsole that never closed may leave the thread running.
struct output_drain {
    HANDLE output;
    HANDLE input;  // for a terminal's answers
    volatile LONG bytes;  // how much came, for a failure's detail
};

output_drain drain = {nullptr, nullptr, 0};

// A request for the terminal's device attributes, ESC [ c or ESC [ 0 c: newer pseudoconsoles send it as they start
// and wait for the answer before they take their first process.
bool device_attributes_request(const std::string& bytes, std::size_t at)
{
    return bytes.compare(at, 3, "\x1b[c") == 0 || bytes.compare(at, 4, "\x1b[0c") == 0;
}

DWORD WINAPI drain_output(void*)
{
    // As a VT100-class terminal with ANSI colour answers it.
    const char answer[] = "\x1b[?61;22c";
    std::string unread;  // the start of a request that the next block may complete
    char block[4096];
    DWORD read = 0;
    while (ReadFile(drain.output, block, sizeof block, &read, nullptr) && read > 0) {
        InterlockedExchangeAdd(&drain.bytes, static_cast<LONG>(read));
        const std::string bytes = unread + std::string(block, read);
        for (std::size_t at = bytes.find('\x1b'); at != std::string::npos; at = bytes.find('\x1b', at + 1)) {
            DWORD written = 0;
            if (device_attributes_request(bytes, at))
                WriteFile(drain.input, answer, sizeof answer - 1, &written, nullptr);
        }
        const std::size_t last = bytes.rfind('\x1b');
        const std::string tail = last == std::string::npos ? "" : bytes.substr(last);
        const bool partial = (tail.size() < 3 && std::string("\x1b[c").compare(0, tail.size(), tail) == 0) ||
                             (tail.size() < 4 && std::string("\x1b[0c").compare(0, tail.size(), tail) == 0);
        unread = partial ? tail : "";
    }
    return 0;
}

struct pty_session {
    create_pseudoconsole_function create;
    close_pseudoconsole_function close;
    pseudoconsole_handle console;
    HANDLE input_write;  // the terminal's end of the pseudoconsole's input
    HANDLE drain_thread;
    HANDLE pipe;  // to the process inside
    std::string pending;  // what came through the pipe after the last whole line
    unsigned long requests;
    job_process inside;
    bool cut;  // a wait ran out because the whole check's deadline had shortened it
};

// What is left of limit since started.
DWORD remaining(DWORD limit, ULONGLONG started)
{
    const DWORD spent = since(started);
    return spent < limit ? limit - spent : 0;
}

// How often the pipe is looked at while an answer is awaited: a request and its answer take a few milliseconds.
const DWORD answer_poll_ms = 10;

// The next line from the process inside, within limit; "" when none came. The pipe is read only once
// PeekNamedPipe says that bytes are there, so no read is ever left waiting: under Wine 8 a read on a named pipe
// that was cancelled after its time had run out never completed (GetOverlappedResult after CancelIo waited for
// good, measured). Until the process inside has connected, PeekNamedPipe fails and nothing is read.
std::string next_line(pty_session* s, DWORD limit)
{
    const ULONGLONG started = now_ms();
    for (bool ended = false;;) {
        const std::size_t end = s->pending.find('\n');
        if (end != std::string::npos) {
            const std::string line = s->pending.substr(0, end);
            s->pending.erase(0, end + 1);
            return line;
        }
        DWORD waiting = 0;
        if (PeekNamedPipe(s->pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
            std::vector<char> block(waiting);
            DWORD read = 0;
            if (!ReadFile(s->pipe, block.data(), waiting, &read, nullptr) || read == 0)
                return "";
            s->pending.append(block.data(), read);
        } else if (ended || since(started) >= limit) {
            return "";
        } else {
            // Once the process inside has ended, one more look takes what it wrote last.
            ended = wait_polling(s->inside.process.hProcess, answer_poll_ms);
        }
    }
}

// The answer to a line, numbered as a request: "" when none came within limit. The pipe's buffer takes the
// request at once, whether or not the process inside is reading yet.
std::string ask(pty_session* s, const std::string& request, DWORD limit)
{
    const std::string number = std::to_string(++s->requests);
    const std::string bytes = number + " " + request + "\n";
    DWORD written = 0;
    const ULONGLONG started = now_ms();
    if (!WriteFile(s->pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        return "";
    for (;;) {
        const std::string line = next_line(s, remaining(limit, started));
        if (line.empty() || word(line) == number)
            return after_word(line);
    }
}

void type(pty_session* s, key_name key)
{
    DWORD written = 0;
    WriteFile(s->input_write, terminal_keys[key].bytes, static_cast<DWORD>(std::strlen(terminal_keys[key].bytes)),
              &written, nullptr);
}

// This program again, as the pseudoconsole's first process, in a job of its own. Its standard handles are left
// null and nothing is inherited, as Windows Terminal starts its shells: Windows then gives it the pseudoconsole's
// handles. Without STARTF_USESTDHANDLES it would get this process's own, which a test run redirects to a file or a
// pipe that the pseudoconsole never sees.
std::string start_inside(pty_session* s, const std::string& pipe_name, const std::string& folder)
{
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return system_error("GetModuleFileName");
    std::string line = "\"" + std::string(self) + "\" " + pty_client_switch + " " + pipe_name;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> room(size);
    STARTUPINFOEXA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(room.data());
    if (size == 0 || !InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size))
        return system_error("InitializeProcThreadAttributeList");
    std::string trouble;
    s->inside.job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    std::memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!UpdateProcThreadAttribute(startup.lpAttributeList, 0, pseudoconsole_attribute, s->console, sizeof s->console,
                                   nullptr, nullptr))
        trouble = system_error("UpdateProcThreadAttribute");
    else if (s->inside.job == nullptr ||
             !SetInformationJobObject(s->inside.job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        trouble = system_error("CreateJobObject");
    else if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                             nullptr, folder.c_str(), &startup.StartupInfo, &s->inside.process))
        trouble = system_error("start this program in the pseudoconsole");
    else if (!AssignProcessToJobObject(s->inside.job, s->inside.process.hProcess))
        trouble = system_error("AssignProcessToJobObject");
    else
        ResumeThread(s->inside.process.hThread);
    if (!trouble.empty() && s->inside.process.hProcess != nullptr)
        TerminateProcess(s->inside.process.hProcess, 1);
    DeleteProcThreadAttributeList(startup.lpAttributeList);
    return trouble;
}

// The pseudoconsole, its pipes and the drain, the pipe to the process inside, and that process; "" when all of it
// is there.
std::string open_session(pty_session* s, const std::string& folder)
{
    HANDLE input_read = nullptr;
    HANDLE output_write = nullptr;
    if (!CreatePipe(&input_read, &s->input_write, nullptr, 0))
        return system_error("CreatePipe");
    if (!CreatePipe(&drain.output, &output_write, nullptr, 0)) {
        CloseHandle(input_read);
        return system_error("CreatePipe");
    }
    const HRESULT created = s->create(pty_size, input_read, output_write, 0, &s->console);
    std::string trouble;
    if (FAILED(created)) {
        char text[64];
        std::snprintf(text, sizeof text, "CreatePseudoConsole failed with HRESULT %08lX", static_cast<unsigned long>(created));
        trouble = text;
        s->console = nullptr;
    }
    const std::string pipe_name = "\\\\.\\pipe\\quorbit_check-" + std::to_string(GetCurrentProcessId()) + "-pty";
    drain.input = s->input_write;
    if (trouble.empty() && (s->drain_thread = CreateThread(nullptr, 0, drain_output, nullptr, 0, nullptr)) == nullptr)
        trouble = system_error("CreateThread");
    if (trouble.empty()) {
        // A new pipe listens at once: the process inside may connect before this one looks.
        s->pipe = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
        if (s->pipe == INVALID_HANDLE_VALUE) {
            trouble = system_error(("create the pipe " + pipe_name).c_str());
            s->pipe = nullptr;
        }
    }
    if (trouble.empty())
        trouble = start_inside(s, pipe_name, folder);
    // The pseudoconsole holds its own copies; with this process's gone, its output pipe breaks when it ends.
    CloseHandle(input_read);
    CloseHandle(output_write);
    return trouble;
}

struct closing {
    close_pseudoconsole_function close;
    pseudoconsole_handle console;
};

closing to_close = {nullptr, nullptr};

DWORD WINAPI close_console(void*)
{
    to_close.close(to_close.console);
    return 0;
}

// Ends the process inside and the help, then the pseudoconsole. Every wait is bounded: the process's end closes
// whatever is left.
void close_session(pty_session* s)
{
    release(&s->inside);
    if (s->pipe != nullptr)
        CloseHandle(s->pipe);
    // A fifth of one run's limit (3 s unless --run-limit moves it) for both waits; it takes milliseconds.
    const ULONGLONG started = now_ms();
    const DWORD limit = run_limit() / 5;
    if (s->console != nullptr) {
        to_close.close = s->close;
        to_close.console = s->console;
        HANDLE closer = CreateThread(nullptr, 0, close_console, nullptr, 0, nullptr);
        if (closer != nullptr) {
            wait_polling(closer, limit);
            CloseHandle(closer);
        }
    }
    if (s->drain_thread != nullptr) {
        if (!wait_polling(s->drain_thread, remaining(limit, started))) {
            CancelSynchronousIo(s->drain_thread);
            wait_polling(s->drain_thread, poll_ms);
        }
        // A drain still running may still answer through the input pipe; the process's end closes both then.
        if (WaitForSingleObject(s->drain_thread, 0) == WAIT_OBJECT_0) {
            CloseHandle(drain.output);
            CloseHandle(s->input_write);
        }
        CloseHandle(s->drain_thread);
    } else if (s->input_write != nullptr) {
        CloseHandle(s->input_write);
    }
    if (s->drain_thread == nullptr && drain.output != nullptr)
        CloseHandle(drain.output);
}

// --- The checks --------------------------------------------------------------------------------------

enum check_name {
    standard_handles,
    first_page,
    page_down_check,
    home_check,
    down_csi_check,
    page_up_check,
    down_ss3_check,
    escape_check,
    nothing_left_check,
    check_count
};

const check_info checks[check_count] = {
    // What the host gives its first process judges the host, not Quorbit.exe, which is given the console's handles
    // by name whatever the host gave.
    {"pty.host-standard-handles",
     "the pseudoconsole's first process gets its standard handles from the pseudoconsole, not the checker's",
     "handles", true, {}, {"handles"}, true},
    {"pty.first-screen", "Quorbit.exe /? in a pseudoconsole of 80x25, first screen: title bar, help lines 1-22, More prompt",
     "screen", true, {{"runs", "/?"}}, {}, false},
    {"pty.page-down", "Page Down (ESC [ 6 ~) at the More prompt: the rest of the help and the End prompt", "screen",
     true, {{"runs", "/?"}}, {"queued"}, false},
    {"pty.home", "Home (ESC [ H) at the End prompt: the first page again", "screen", true, {{"runs", "/?"}}, {"queued"},
     false},
    {"pty.down-csi", "Down (ESC [ B) at the More prompt: the rest of the help and the End prompt", "screen", true,
     {{"runs", "/?"}}, {"queued"}, false},
    {"pty.page-up", "Page Up (ESC [ 5 ~) at the End prompt: the first page again", "screen", true, {{"runs", "/?"}},
     {"queued"}, false},
    {"pty.down-ss3", "Down (ESC O B) at the End prompt: the first page again", "screen", true, {{"runs", "/?"}},
     {"queued"}, false},
    {"pty.esc-status", "ESC ends it with status 0", "status", true, {{"runs", "/?"}}, {}, false},
    {"pty.esc-input-left", "after ESC, nothing the terminal sent for the help is left in the pseudoconsole's input",
     "input", true, {{"runs", "/?"}}, {}, false},
};

// The walk through the help: each key where its screen tells it from the others when the pseudoconsole queues it as
// Windows' does. Down in its SS3 form is taken at the End prompt: Windows' pseudoconsole queues it without
// ENHANCED_KEY (on paper), which the key table reads as the keypad's Down, and at a More prompt that is an ordinary
// key; at the End prompt both start a new pass.
struct walk_step {
    key_name key;
    int check;  // -1: a step on the way to the next check
};

const walk_step walk[] = {
    {page_down, page_down_check}, {home, home_check}, {down_csi, down_csi_check},
    {page_up, page_up_check},     {page_down, -1},    {down_ss3, down_ss3_check},
};

struct pty_results {
    bool settled[check_count];
};

void settle(pty_results* r, int check, const finding& found, DWORD ms)
{
    if (!r->settled[check])
        report(checks[check], found, ms, static_cast<std::size_t>(check));
    r->settled[check] = true;
}

finding failing(const std::string& failure, bool deadline_cut = false)
{
    finding f;
    f.failure = failure;
    f.deadline_cut = deadline_cut;
    return f;
}

// The check cannot show here what it looks for: why, as measured.
void unshown(pty_results* r, int check, const std::string& why)
{
    if (!r->settled[check])
        report_unshown(checks[check], why, static_cast<std::size_t>(check));
    r->settled[check] = true;
}

void fail_rest(pty_results* r, const finding& why)
{
    for (int check = 0; check < check_count; ++check)
        settle(r, check, why, 0);
}

std::string status_of_inside(const pty_session* s)
{
    DWORD status = STILL_ACTIVE;
    GetExitCodeProcess(s->inside.process.hProcess, &status);
    return status == STILL_ACTIVE ? "" : " (the process inside ended with status " + std::to_string(status) + ")";
}

// The process inside waits a tenth less than the checker does, so that its answer comes back in time.
DWORD inner(DWORD limit)
{
    return limit - limit / 10;
}

// "within N ms" for a wait inside, or that the check's deadline cut it short.
std::string inner_within(DWORD limit)
{
    return within(inner(limit), inner(run_limit()));
}

// The screen that the help shows from help line `from` on, cleared in `cleared`, within one run's limit: "" when it
// stands, right in every cell, else what differs; *stood: whether its prompt stood at all, on a screen drawn again.
// A wait that the whole check's deadline cut short marks the session.
std::string wait_for(pty_session* s, int from, WORD cleared, bool* stood)
{
    const DWORD limit = limit_for(run_limit());
    char request[64];
    std::snprintf(request, sizeof request, "wait %d %X %lu", from, cleared, static_cast<unsigned long>(inner(limit)));
    const std::string reply = ask(s, request, limit);
    *stood = word(reply) == "ok";
    if (*stood)
        return after_word(reply);
    if (word(reply) != "no") {
        s->cut = s->cut || shortened(limit, run_limit());
        return "no answer from the process inside " + within(limit, run_limit()) + status_of_inside(s);
    }
    const std::string status = word(after_word(reply));
    s->cut = s->cut || (status == "running" && shortened(limit, run_limit()));
    return "no screen from help line " + std::to_string(from) + " " + inner_within(limit) + ": " +
           after_word(after_word(reply)) + (status == "running" ? "" : "; Quorbit.exe had ended with status " + status);
}

std::string leftover(const std::vector<key_record>& records)
{
    std::string pressed;
    std::size_t count = 0;
    for (const key_record& r : records) {
        if (!r.key || !r.down)
            continue;
        ++count;
        char item[16];
        if (r.character >= 0x20 && r.character < 0x7F)
            std::snprintf(item, sizeof item, "'%c'", static_cast<char>(r.character));
        else
            std::snprintf(item, sizeof item, "VK %02X", r.virtual_key);
        pressed += std::string(pressed.empty() ? "" : " ") + item;
    }
    if (count == 0)
        return "";
    return std::to_string(count) + " key press(es) left for whatever reads the console next: " + pressed + " (" +
           std::to_string(records.size()) + " records in all)";
}

// ESC, the help's status, and what is left in the input once it has ended.
void end_with_escape(pty_session* s, pty_results* r, const std::string& unlike)
{
    ULONGLONG started = now_ms();
    DWORD limit = limit_for(run_limit());
    std::string reply = ask(s, "exit 0", limit);
    bool ended = word(reply) == "status";
    if (ended) {
        settle(r, escape_check, failing("Quorbit.exe had ended before ESC, with status " + after_word(reply)),
               since(started));
    } else {
        type(s, escape);
        reply = ask(s, "exit " + std::to_string(inner(limit)), limit);
        ended = word(reply) == "status";
        finding f;
        if (!ended) {
            f.failure = "the help did not end " + inner_within(limit) + " after ESC" + (unlike.empty() ? "" : "; " + unlike);
            f.deadline_cut = shortened(limit, run_limit());
        } else if (after_word(reply) != "0") {
            f.failure = "status " + after_word(reply) + ", want 0";
        }
        settle(r, escape_check, f, since(started));
    }
    if (!ended) {
        settle(r, nothing_left_check, failing("not reached: the help did not end"), 0);
        return;
    }
    started = now_ms();
    limit = limit_for(run_limit());
    reply = ask(s, "peek", limit);
    settle(r, nothing_left_check,
           word(reply) == "peek" ? failing(leftover(parse_records(after_word(reply))))
                                 : failing("no answer from the process inside" + status_of_inside(s),
                                           shortened(limit, run_limit())),
           since(started));
}

// Waits for the process inside, and judges the standard handles it says it was given. False when it never came.
bool meet_inside(pty_session* s, pty_results* r)
{
    const ULONGLONG started = now_ms();
    const DWORD limit = limit_for(run_limit());
    const std::string line = next_line(s, limit);
    const std::string handles = word(line) == "0" ? after_word(line) : "";
    if (word(handles) != "handles") {
        fail_rest(r, failing("this program did not answer from inside the pseudoconsole " + within(limit, run_limit()) +
                                 status_of_inside(s),
                             shortened(limit, run_limit())));
        return false;
    }
    const std::string kinds = after_word(handles);
    // Where they are not the pseudoconsole's, Quorbit.exe is given CONIN$ and CONOUT$ by name, and the rest goes on.
    finding f;
    f.aspects.push_back({"handles", quoted(kinds), kinds == "console console console",
                         "its standard handles were " + kinds + ", want console console console"});
    settle(r, standard_handles, f, since(started));
    return true;
}

// What this pseudoconsole queues for each key, read before the help starts, so that each key of the walk is judged
// by what the help must do with the records it is given.
void learn_keys(pty_session* s, std::vector<key_record>* queued)
{
    for (int key = 0; key < key_count; ++key) {
        type(s, static_cast<key_name>(key));
        const DWORD limit = limit_for(run_limit());
        const std::string reply = ask(s, "keys " + std::to_string(inner(limit)), limit);
        s->cut = s->cut || (reply.empty() && shortened(limit, run_limit()));
        queued[key] = parse_records(after_word(reply));
    }
}

// What the pager does with a key as it is queued: a key of the dedicated navigation block (ENHANCED_KEY, or no scan
// code at all, which names the dedicated key by its virtual-key code) is one it acts on; any other key with a scan
// code (the keypad's, which gives lead code 0 and a second code) is one that it does not act on.
bool as_navigation(const key_record& r, navigation* key)
{
    const struct {
        unsigned virtual_key;
        navigation key;
    } keys[] = {{VK_HOME, navigation::home}, {VK_UP, navigation::up},     {VK_PRIOR, navigation::page_up},
                {VK_END, navigation::end},   {VK_DOWN, navigation::down}, {VK_NEXT, navigation::page_down}};
    for (const auto& k : keys) {
        if (k.virtual_key == r.virtual_key && ((r.state & ENHANCED_KEY) != 0 || r.scan_code == 0)) {
            *key = k.key;
            return true;
        }
    }
    return false;
}

// The help line that the cleared screen after the key starts with, as the pager's rules give it for the key as it was
// queued. A key that it does not act on goes on at a More prompt, without clearing, to the next prompt; at the End
// prompt (or when that is where it went on to) it starts a new pass, and the second code that such a key leaves
// behind is dropped by the next More prompt. *why: "" when the walk can say, else why not.
int line_after_key(const key_record& r, pager_place* place, std::string* why)
{
    navigation key = navigation::home;
    if (as_navigation(r, &key))
        return line_after(key, pty_size.Y, place);
    if (!place->at_end)
        *place = place_after_ordinary_key(*place, pty_size.Y);
    if (!place->at_end)
        *why = "the help goes on to a More prompt on a screen it did not clear, which the walk does not follow";
    return place->start_line;
}

// The keys of the walk, each judged by the screen it brings as the pager's rules give it for the records that this
// pseudoconsole queues for it, and by those records: where they are not what Windows' pseudoconsole queues (Wine's
// navigation keys arrive without ENHANCED_KEY, which the key table reads as the keypad's), the check is held to what
// the table declares for this Wine, and the help still to what it must do with them. Before each key a mark goes
// into a cell that every screen of the help leaves blank, so that a screen that looks as before the key still shows
// that the help drew it again. cut: why the walk cannot start, or "".
void take_walk(pty_session* s, pty_results* r, const std::vector<key_record>* queued, std::string cut)
{
    pager_place place = {false, page_height(pty_size.Y) - 1, 0};
    for (const walk_step& step : walk) {
        const std::vector<key_record>& records = queued[step.key];
        const key_record* pressed = pressed_key(records);
        const std::string unlike = unlike_windows(terminal_keys[step.key], records);
        finding f;
        if (pressed != nullptr)
            f.aspects.push_back({"queued", quoted(describe(*pressed)), unlike.empty(), unlike});
        const ULONGLONG started = now_ms();
        const std::string where =
            place.at_end ? "the End prompt" : "the More prompt after help line " + std::to_string(place.line);
        std::string why = pressed == nullptr ? unlike : "";
        const int from = cut.empty() && why.empty() ? line_after_key(*pressed, &place, &why) : 0;
        if (!cut.empty()) {
            f.failure = "not reached: " + cut;
        } else if (!why.empty()) {
            f.failure = "at " + where + ": " + why;
        } else {
            ask(s, "mark", limit_for(run_limit()));
            type(s, step.key);
            bool stood = false;
            f.failure = wait_for(s, from, 0x07, &stood);
            // Once its prompt stands on a screen drawn again, the walk goes on from there, right or not.
            if (stood)
                page_screen(pty_size.X, pty_size.Y, from, 0x07, &place);
            else
                why = "did not bring its screen";
            if (!f.failure.empty())
                f.failure = "at " + where + ": " + f.failure;
        }
        f.deadline_cut = s->cut;
        if (step.check >= 0)
            settle(r, step.check, f, cut.empty() ? since(started) : 0);
        // What stopped the walk, the failure of a step on the way included, goes into each check it left unreached.
        if (cut.empty() && !why.empty())
            cut = "the walk stopped at " + std::string(terminal_keys[step.key].shown) + ": " + f.failure;
    }
}

void drive(pty_session* s, pty_results* r, const std::string& quorbit)
{
    if (!meet_inside(s, r))
        return;
    DWORD limit = limit_for(run_limit());
    const std::string geometry = ask(s, "screen", limit);
    int width = 0;
    int height = 0;
    unsigned cleared = 0;
    if (std::sscanf(geometry.c_str(), "screen %d %d %x", &width, &height, &cleared) != 3 || width != pty_size.X ||
        height != pty_size.Y) {
        fail_rest(r, failing("the pseudoconsole's window, as read from inside: " + quoted(geometry) + ", want " +
                                 std::to_string(pty_size.X) + "x" + std::to_string(pty_size.Y) + status_of_inside(s),
                             geometry.empty() && shortened(limit, run_limit())));
        return;
    }
    std::vector<key_record> queued[key_count];
    learn_keys(s, queued);

    const ULONGLONG started = now_ms();
    limit = limit_for(run_limit());
    const std::string reply = ask(s, "start " + quorbit, limit);
    if (reply != "started") {
        fail_rest(r, failing("start " + quorbit + " in the pseudoconsole: " +
                                 (reply.empty() ? "no answer " + within(limit, run_limit()) + status_of_inside(s) : reply),
                             reply.empty() && shortened(limit, run_limit())));
        return;
    }
    finding first;
    bool stood = false;
    first.failure = wait_for(s, 0, static_cast<WORD>(cleared), &stood);
    first.deadline_cut = s->cut;
    char stream[64];
    std::snprintf(stream, sizeof stream, " (the terminal had %ld bytes of output)",
                  static_cast<long>(InterlockedCompareExchange(&drain.bytes, 0, 0)));
    if (!first.failure.empty())
        first.failure += stream;
    settle(r, first_page, first, since(started));
    take_walk(s, r, queued, stood ? "" : "the first screen did not come");
    // ESC alone ends the help, however it was queued: its checks show what they look for here too.
    end_with_escape(s, r, unlike_windows(terminal_keys[escape], queued[escape]));
}

}  // namespace

std::vector<check_info> pty_checks()
{
    return std::vector<check_info>(checks, checks + check_count);
}

void check_pty(const std::string& quorbit)
{
    pty_results results;
    std::memset(&results, 0, sizeof results);
    const std::string cannot = time_left() == 0 ? not_reached() : expected_help().fault;
    if (!cannot.empty()) {
        fail_rest(&results, failing(cannot, time_left() == 0));
        return;
    }
    // Looked up, not imported: the checker must still load on Windows before 10 1809.
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    pty_session s = pty_session();
    s.create = reinterpret_cast<create_pseudoconsole_function>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "CreatePseudoConsole")));
    s.close = reinterpret_cast<close_pseudoconsole_function>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "ClosePseudoConsole")));
    if (s.create == nullptr || s.close == nullptr) {
        for (int check = 0; check < check_count; ++check)
            unshown(&results, check, "this Windows has no pseudoconsole (CreatePseudoConsole came with Windows 10 1809)");
        return;
    }
    const std::size_t folder_end = quorbit.find_last_of('\\');
    const std::string trouble = open_session(&s, folder_end == std::string::npos ? "." : quorbit.substr(0, folder_end));
    if (trouble.empty())
        drive(&s, &results, quorbit);
    else
        fail_rest(&results, failing(trouble));
    close_session(&s);
}
