// Test-only, runs under Wine: starts Quorbit.exe the ways a plain wine command cannot, and reports how it ended.
//
//   hostile_launcher rival REPORT OUT KEYS EXE [ARGS...]
//       EXE in this console, standard output to OUT, while a second process reads the console's input.
//       KEYS "esc": ESC is typed into the console every 100 ms until EXE ends; "none": nothing is typed.
//   hostile_launcher raw REPORT OUT LINE_FILE
//       the bytes of LINE_FILE, as they are, are the whole command line (the program name first).
//   hostile_launcher ctrl-c REPORT EXE [ARGS...]
//       EXE in this console, as a batch file would run it; once the console shows EXE's More prompt,
//       Ctrl+C is raised in the console (GenerateConsoleCtrlEvent) and the launcher, which takes the
//       event itself, reports how EXE ended and the console's attribute and input mode afterwards.
//   hostile_launcher ctrl-c-at-end REPORT OUT EXE [ARGS...]
//       the same with standard output to OUT (so the help's End prompt goes there): End is typed at
//       EXE's More prompt, which leads straight to the End prompt, and the event is raised once EXE
//       waits there for its key, with the console's input mode 0. A Ctrl+C typed then would be a key;
//       raised by GenerateConsoleCtrlEvent it is an event, as Ctrl+Break always is, which Wine 8
//       refuses to raise (ERROR_INVALID_HANDLE).
//   hostile_launcher hold EVENT
//       the second process of rival: signals the named event each time it starts a read.
//
// Each wait (for a reader, a prompt, the child's end) is at most half of QUORBIT_LIMIT, the limit of the test
// that runs the launcher as Wine hands it on (20 s without it), so that the two waits of a run fit in it.
// REPORT gets "status N" (124 when the child was still running after its wait and was ended) and
// "milliseconds N"; for rival also "mode_before N", "mode_after N" (the console's input mode) and
// "holder reading" or "holder gone" (or only "holder never read" when it did not start reading
// within its wait); for ctrl-c and ctrl-c-at-end "raised N" (how many Ctrl+C events it raised until its
// own handler saw one; 0 when GenerateConsoleCtrlEvent failed or the moment for it never came),
// "delivered 1" (0 when its own handler saw none), "status N", "attribute XX" (the console's text
// attribute in hex), "mode_before N" and "mode_after N" (the console's input mode before and after EXE).
#include "launch.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

DWORD wait_limit_ms()
{
    const char* limit = std::getenv("QUORBIT_LIMIT");
    const unsigned long seconds = limit != nullptr ? std::strtoul(limit, nullptr, 10) : 0;
    return seconds > 0 ? static_cast<DWORD>(seconds * 500) : 20000;
}

const DWORD limit_ms = wait_limit_ms();

void type_escape(HANDLE input)
{
    type_key(input, VK_ESCAPE, 1, 27, 0);
}

// Takes the console's input a record at a time, and pauses between reads so that others get some too.
// The event tells the launcher that a read is under way, so that the child starts beside a reader.
int hold(const char* event_name)
{
    HANDLE input = open_console_input();
    HANDLE reading = OpenEventA(EVENT_MODIFY_STATE, FALSE, event_name);
    if (input == INVALID_HANDLE_VALUE || reading == nullptr)
        return 2;
    for (;;) {
        INPUT_RECORD record;
        DWORD read = 0;
        SetEvent(reading);
        if (!ReadConsoleInputA(input, &record, 1, &read))
            return 3;
        Sleep(300);
    }
}

// Set by the launcher's own handler: the console delivered a raised event to its processes, the launcher
// among them. Wine 8 now and then delivers one to none of them, which then says nothing of the child.
volatile LONG event_delivered = 0;

BOOL WINAPI take_control_event(DWORD)
{
    InterlockedExchange(&event_delivered, 1);
    return TRUE;
}

// Raises Ctrl+C for every process of the console until the launcher's own handler has seen one, each raise
// given a tenth of the wait; returns how many were raised (0 when the first could not be).
int raise_until_delivered()
{
    const DWORD started = GetTickCount();
    int raised = 0;
    while (event_delivered == 0 && GetTickCount() - started < limit_ms) {
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
            break;
        ++raised;
        const DWORD this_one = GetTickCount();
        while (event_delivered == 0 && GetTickCount() - this_one < limit_ms / 10)
            Sleep(10);
    }
    return raised;
}

// True once the console's cursor row holds text: the More prompt that the child waits at.
bool console_shows(HANDLE console, const char* text)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    char row[256];
    DWORD read = 0;
    if (!GetConsoleScreenBufferInfo(console, &info) || info.dwSize.X > static_cast<SHORT>(sizeof row))
        return false;
    const COORD start = {0, info.dwCursorPosition.Y};
    if (!ReadConsoleOutputCharacterA(console, row, static_cast<DWORD>(info.dwSize.X), start, &read))
        return false;
    return std::string(row, read).find(text) != std::string::npos;
}

// True once the console's input mode has stayed 0 for a while: the End prompt's read, not the More
// prompt's short one that takes the key already typed.
bool waits_with_mode_zero(HANDLE input)
{
    const DWORD started = GetTickCount();
    DWORD since = 0;
    bool zero = false;
    while (GetTickCount() - started < limit_ms) {
        DWORD mode = 1;
        GetConsoleMode(input, &mode);
        if (mode != 0) {
            zero = false;
        } else if (!zero) {
            zero = true;
            since = GetTickCount();
        } else if (GetTickCount() - since >= 300) {
            return true;
        }
        Sleep(10);
    }
    return false;
}

// ctrl-c and ctrl-c-at-end: see the top of the file.
int interrupt(bool at_end, FILE* report, int first, int argc, char** argv)
{
    HANDLE console = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE input = open_console_input();
    HANDLE out = at_end ? inheritable_file(argv[3], GENERIC_WRITE, CREATE_ALWAYS) : nullptr;
    HANDLE nul = at_end ? inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING) : nullptr;
    DWORD mode_before = 0;
    PROCESS_INFORMATION child = {};
    if (console == INVALID_HANDLE_VALUE || input == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE ||
        nul == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode_before) ||
        !start(quoted_arguments(first, argc, argv), 0, nul, out, &child)) {
        std::fprintf(report, "cannot start\n");
        return 2;
    }
    const DWORD started = GetTickCount();
    while (!console_shows(console, "-- More (ESC quits) --") && GetTickCount() - started < limit_ms)
        Sleep(50);
    bool moment = true;
    if (at_end) {
        type_key(input, VK_END, 79, 0, ENHANCED_KEY);
        moment = waits_with_mode_zero(input);
    }
    SetConsoleCtrlHandler(take_control_event, TRUE);
    const int raised = moment ? raise_until_delivered() : 0;
    DWORD status = 124;
    if (WaitForSingleObject(child.hProcess, limit_ms) == WAIT_OBJECT_0)
        GetExitCodeProcess(child.hProcess, &status);
    else
        TerminateProcess(child.hProcess, 124);
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    GetConsoleScreenBufferInfo(console, &info);
    DWORD mode_after = 0;
    GetConsoleMode(input, &mode_after);
    std::fprintf(report, "raised %d\ndelivered %d\nstatus %lu\nattribute %02X\nmode_before %lu\nmode_after %lu\n",
                 raised, event_delivered != 0 ? 1 : 0, static_cast<unsigned long>(status), info.wAttributes, static_cast<unsigned long>(mode_before),
                 static_cast<unsigned long>(mode_after));
    std::fclose(report);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0)
        return hold(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "ctrl-c") == 0) {
        FILE* report = std::fopen(argv[2], "w");
        return report == nullptr ? 2 : interrupt(false, report, 3, argc, argv);
    }
    if (argc >= 5 && std::strcmp(argv[1], "ctrl-c-at-end") == 0) {
        FILE* report = std::fopen(argv[2], "w");
        return report == nullptr ? 2 : interrupt(true, report, 4, argc, argv);
    }
    const std::string mode = argc >= 5 ? argv[1] : "";
    if (!(mode == "raw" || (mode == "rival" && argc >= 6))) {
        std::fprintf(stderr, "usage: hostile_launcher raw|rival REPORT OUT ... (see the source)\n");
        return 2;
    }
    FILE* report = std::fopen(argv[2], "w");
    HANDLE out = inheritable_file(argv[3], GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE nul = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
    if (report == nullptr || out == INVALID_HANDLE_VALUE || nul == INVALID_HANDLE_VALUE)
        return 2;

    std::string line;
    HANDLE input = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION holder = {};
    DWORD mode_before = 0;
    bool keys = false;
    if (mode == "raw") {
        if (!read_whole_file(argv[4], &line))
            return 2;
    } else {
        keys = std::strcmp(argv[4], "esc") == 0;
        line = quoted_arguments(5, argc, argv);
        input = open_console_input();
        if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode_before)) {
            std::fprintf(report, "no console to share\n");
            return 2;
        }
        char self[MAX_PATH];
        char event_name[64];
        GetModuleFileNameA(nullptr, self, sizeof self);
        std::snprintf(event_name, sizeof event_name, "quorbit-holder-reading-%lu",
                      static_cast<unsigned long>(GetCurrentProcessId()));
        HANDLE reading = CreateEventA(nullptr, FALSE, FALSE, event_name);
        if (reading == nullptr ||
            !start(std::string("\"") + self + "\" hold " + event_name, 0, nullptr, nullptr, &holder))
            return 2;
        if (WaitForSingleObject(reading, limit_ms) != WAIT_OBJECT_0) {
            TerminateProcess(holder.hProcess, 0);
            std::fprintf(report, "holder never read\n");
            std::fclose(report);
            return 1;
        }
    }

    PROCESS_INFORMATION child = {};
    const DWORD started = GetTickCount();
    if (!start(line, 0, nul, out, &child)) {
        std::fprintf(report, "cannot start: error %lu\n", static_cast<unsigned long>(GetLastError()));
        return 2;
    }
    DWORD waited = WAIT_TIMEOUT;
    while (waited == WAIT_TIMEOUT && GetTickCount() - started < limit_ms) {
        if (keys)
            type_escape(input);
        waited = WaitForSingleObject(child.hProcess, 100);
    }
    DWORD status = 124;
    if (waited == WAIT_OBJECT_0)
        GetExitCodeProcess(child.hProcess, &status);
    else
        TerminateProcess(child.hProcess, 124);
    std::fprintf(report, "status %lu\nmilliseconds %lu\n", static_cast<unsigned long>(status),
                 static_cast<unsigned long>(GetTickCount() - started));

    if (mode == "rival") {
        DWORD mode_after = 0;
        GetConsoleMode(input, &mode_after);
        DWORD holder_status = 0;
        GetExitCodeProcess(holder.hProcess, &holder_status);
        TerminateProcess(holder.hProcess, 0);
        std::fprintf(report, "mode_before %lu\nmode_after %lu\nholder %s\n", static_cast<unsigned long>(mode_before),
                     static_cast<unsigned long>(mode_after), holder_status == STILL_ACTIVE ? "reading" : "gone");
    }
    std::fclose(report);
    return 0;
}
