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
//   pty      /? in a pseudoconsole of 80x25, driven as a terminal drives one: keys as escape sequences into
//            its input, its screen and input read back by this program run inside it (--pty-client)
// Prints one line per check, "ok NAME", "FAIL NAME: what differed" or "skipped NAME: why", then
// "N passed, N failed, N skipped". The status is 0 when nothing failed and at least one check ran, 1
// otherwise, 2 for a wrong command line. --junit FILE writes the same results as JUnit XML.
// Every run of Quorbit.exe has a limit of its own and is ended, with all it started, when it runs out;
// no work starts after the deadline (50 s unless --deadline says otherwise), so the whole check ends within
// 60 s however broken the exe is. A machine where every process start is slow (Wine under emulation,
// sharing its processors with a test run) may need a later deadline and a longer limit (--run-limit).
#include "check_core.h"
#include "embedded_texts.h"
#include "help_screens.h"
#include "launch.h"
#include "pseudoconsole.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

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

// --- Batch files: the command-line table and the idioms ---------------------------------------------

// One check that a line of a batch file makes. Its lines end by writing a status line to its marker file,
// and judge then says what differed ("" when nothing did).
struct batch_item {
    std::string group;
    std::string name;
    std::string lines;
    std::string marker;
    DWORD limit;  // run_limit() for each process that its lines start
    bool quorbit_alone;  // the lines run Quorbit.exe and nothing else: a run for the slowest-run figure
    std::string (*judge)(std::size_t index, const std::string& status);
    std::size_t index;
};

// The status line in a marker file, once cmd.exe has written it whole. Its time is when this process sees
// it, on the check's own clock: a file's time is the wall clock's, which may step while the check runs.
bool marker_status(const std::string& marker, std::string* status)
{
    std::string bytes;
    if (!read_bytes(work + marker, &bytes) || bytes.empty() || bytes[bytes.size() - 1] != '\n')
        return false;
    *status = trimmed(bytes);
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
    ULONGLONG current_since;  // when the current item began (now_ms()), as far as can be told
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
    l->current_since = l->run.started_ms;
    l->own_limit = l->items[l->next].limit + run_limit();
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
    while (l->next < l->items.size() && marker_status(l->items[l->next].marker, &status)) {
        const batch_item& item = l->items[l->next];
        const ULONGLONG written = now_ms();
        const DWORD ms = since(l->current_since);
        // The first item's time holds cmd.exe's start as well.
        if (item.quorbit_alone && l->own_limit == item.limit)
            note_run(ms);
        report(item.group, item.name, item.judge(item.index, status), ms, item.index);
        l->current_since = written;
        if (++l->next < l->items.size()) {
            l->own_limit = l->items[l->next].limit;
            l->limit = limit_for(l->own_limit);
        }
    }
    std::string cut;
    const DWORD current_ms = since(l->current_since);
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
                          "rc" + n + ".txt", run_limit(), true, judge_case, i});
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
                          file + ".rc", it.processes * run_limit(), false, judge_idiom, i});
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
    const DWORD limit = limit_for(run_limit());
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
        outcome.failure = cut_short(limit, run_limit());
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
// LF, then the End prompt, once, and never the title, exactly as the help data has them. "" when it does.
std::string help_failure(const std::string& help)
{
    if (!expected_help().fault.empty())
        return expected_help().fault;
    return help == help_as_redirected() ? "" : "the help written " + difference(help, help_as_redirected());
}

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

    // /? to a file, then through a pipe whose reader this process is: the help once, each time.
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

    std::string failure = status_failure(to_file, "0");
    report("launch", "launch, no console: Quorbit.exe /?, output to a file",
           failure.empty() ? help_failure(to_file.output) : failure, to_file.ms);
    failure = status_failure(to_pipe, "0");
    report("launch", "launch, no console: Quorbit.exe /?, output to a pipe",
           failure.empty() ? help_failure(to_pipe.output) : failure, to_pipe.ms);
}

// --- The help in a console of its own --------------------------------------------------------------

const WORD user_colours = 0x1E;  // yellow on blue, as "color 1E" sets: not the help's own 0x07

void press(HANDLE input, WORD virtual_key, char character, DWORD control_state)
{
    type_key(input, virtual_key, static_cast<WORD>(MapVirtualKeyA(virtual_key, 0)), character, control_state);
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
void drive_help(console_steps* steps, const job_process* run)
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
    ULONGLONG step_started = now_ms();
    DWORD limit = limit_for(run_limit());
    const expected_screen first = first_screen(s.width, s.height, user_colours);
    if (!wait_for_prompt(console, run->process.hProcess, first, limit, &s)) {
        fail_remaining(steps, "no More prompt on row " + std::to_string(first.cursor_y + 1) + " " +
                                  within(limit, run_limit()) + ": " + screen_difference(s, first));
        return;
    }
    // No key has been typed yet, so the help is not reading one: the input mode is still the console's own.
    DWORD mode_before = 0;
    GetConsoleMode(input, &mode_before);
    step(steps, screen_difference(s, first), since(step_started));

    step_started = now_ms();
    limit = limit_for(run_limit());
    press(input, VK_NEXT, 0, ENHANCED_KEY);
    const expected_screen last = end_screen(s.width, s.height);
    if (!wait_for_prompt(console, run->process.hProcess, last, limit, &s)) {
        fail_remaining(steps, "no End prompt on row " + std::to_string(last.cursor_y + 1) + " " +
                                  within(limit, run_limit()) + " after Page Down: " + screen_difference(s, last));
        return;
    }
    step(steps, screen_difference(s, last), since(step_started));

    step_started = now_ms();
    limit = limit_for(run_limit());
    press(input, VK_ESCAPE, 27, 0);
    DWORD status = 0;
    if (!wait_polling(run->process.hProcess, limit) || !GetExitCodeProcess(run->process.hProcess, &status)) {
        fail_remaining(steps, "ESC at the End prompt: " + cut_short(limit, run_limit()));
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

void check_console()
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
    if (!expected_help().fault.empty()) {
        fail_remaining(&steps, expected_help().fault);
        return;
    }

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
    const ULONGLONG started = now_ms();
    if (!start_in_job("\"" + work + "Quorbit.exe\" /?", CREATE_NEW_CONSOLE, nullptr, &startup, work.c_str(), &run)) {
        fail_remaining(&steps, system_error("start Quorbit.exe /? in a new console"));
    } else {
        FreeConsole();
        const DWORD limit = limit_for(run_limit());
        bool attached = false;
        while (!(attached = AttachConsole(run.process.dwProcessId) != 0) && since(started) < limit &&
               !wait_polling(run.process.hProcess, 10)) {
        }
        if (attached) {
            drive_help(&steps, &run);
        } else {
            DWORD status = STILL_ACTIVE;
            GetExitCodeProcess(run.process.hProcess, &status);
            fail_remaining(&steps, "could not attach to the console of Quorbit.exe /? " + within(limit, run_limit()) +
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

bool write_junit(const std::vector<result>& results, const std::string& path, const std::string& expect,
                 const std::string& wine, DWORD ms)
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
                 "  groups: cli, batch, launch, console, pty (all by default)\n"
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
    if (argc == 3 && std::strcmp(argv[1], pty_client_switch) == 0)
        return run_pty_client(argv[2]);
    std::string expect;
    std::string junit;
    std::string only;
    std::string exe;
    // One run of Quorbit.exe, Wine's start of a 32-bit process under emulation included; see DEVELOPERS.md for
    // the measurements behind it.
    DWORD run_limit_ms = 15000;
    // New work starts only within this time, and every wait ends by then: with Wine's start and the report,
    // the check ends within 60 s.
    DWORD deadline_ms = 50000;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--expect" || argument == "--junit" || argument == "--only") && i + 1 < argc) {
            (argument == "--expect" ? expect : argument == "--junit" ? junit : only) = argv[++i];
        } else if ((argument == "--deadline" || argument == "--run-limit") && i + 1 < argc) {
            const std::string seconds = argv[++i];
            if (seconds.empty() || seconds.size() > 4 || seconds.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(seconds) == 0)
                return usage((argument + " wants a number of seconds from 1 to 9999, not " + seconds).c_str());
            (argument == "--deadline" ? deadline_ms : run_limit_ms) = static_cast<DWORD>(std::stoul(seconds)) * 1000;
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
    std::string groups = ",";
    for (const char* group : check_groups)
        groups += std::string(group) + ",";
    for (std::size_t at = 0; at < only.size();) {
        const std::size_t end = only.find(',', at) == std::string::npos ? only.size() : only.find(',', at);
        if (groups.find("," + only.substr(at, end - at) + ",") == std::string::npos)
            return usage(("no group " + only.substr(at, end - at)).c_str());
        at = end + 1;
    }

    start_clock(run_limit_ms, deadline_ms);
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
        set_background_work(poll_lanes);
        // The launches start once the cmd.exes are up: all those process starts at once made each of them slow
        // enough, on a loaded machine, to run into its limit.
        while (!poll_lanes() && !lanes_started())
            Sleep(poll_ms);
        if (chosen(only, "launch"))
            check_launches();
        if (chosen(only, "console"))
            check_console();
        if (chosen(only, "pty"))
            check_pty(work + "Quorbit.exe", wine);
        while (!poll_lanes())
            Sleep(poll_ms);
        set_background_work(nullptr);
        lanes.clear();
        report_idioms_left_out(wine);
    }
    remove_work();

    const std::vector<result> results = results_in_order();
    int counts[3] = {0, 0, 0};
    for (const result& r : results) {
        ++counts[static_cast<int>(r.kind)];
        if (r.kind == verdict::ok)
            std::printf("ok %s\n", r.name.c_str());
        else
            std::printf("%s %s: %s\n", r.kind == verdict::fail ? "FAIL" : "skipped", r.name.c_str(), r.detail.c_str());
    }
    const DWORD ms = since_check_started();
    std::printf("quorbit_check: slowest run of Quorbit.exe %lu ms (limit of one run %lu ms); %lu ms in all\n",
                static_cast<unsigned long>(slowest_run()), static_cast<unsigned long>(run_limit()),
                static_cast<unsigned long>(ms));
    std::printf("%d passed, %d failed, %d skipped\n", counts[0], counts[1], counts[2]);
    if (!junit.empty() && !write_junit(results, junit, expect, wine, ms)) {
        std::printf("quorbit_check: could not write %s\n", junit.c_str());
        return 1;
    }
    return counts[1] == 0 && counts[0] > 0 ? 0 : 1;
}
