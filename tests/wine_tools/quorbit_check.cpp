// Test-only: checks a Quorbit.exe on the Windows it runs on, natively or under Wine, and reports every check.
//
//   quorbit_check.exe --expect 64|32 [--junit FILE] [--only GROUP[,GROUP...]] [--deadline SECONDS]
//                     [--run-limit SECONDS] [--bound nested-job|breakaway|process-tree] [--differences FILE]
//                     [--leave-out ID] PATH\TO\Quorbit.exe
//
// --expect names the right answer on this machine: 64 (status 0, "64 bit") or 32 (status 1, "32 bit").
// The groups, all of them unless --only chooses:
//   cli      every case of tests/e2e/cli_cases.txt (built into this exe), run by the machine's own cmd.exe
//            from a batch file, in a folder that holds 15 other files; exit status, standard output and
//            standard error compared byte for byte
//   batch    batch-file idioms through that cmd.exe: the README's example run to its end, and where Quorbit.exe
//            did not run (not there, or a program ending with status 2 in its place), start /wait, call,
//            for /f capturing /v, a pipe to find, && and ||
//   launch   every case of tests/e2e/launch_cases.txt (built in too): Quorbit.exe with no console at all and
//            its standard handles closed, invalid, files or pipes
//   console  Quorbit.exe in a console of this process's own, read back as cells: /v, eleven arguments, and
//            /? driven by keys written into it: paged, left with ESC, with Ctrl+C, with virtual-terminal
//            input on, and with processed input off, Ctrl+C a key there, then the navigation keys at each prompt;
//            the console's modes, colours and code pages as they were before
//   pty      /? in a pseudoconsole of 80x25, driven as a terminal drives one: keys as escape sequences into
//            its input, its screen and input read back by this program run inside it (--pty-client)
// Every batch line names Quorbit.exe and every tool by its full path, and cmd.exe runs with /D /E:ON /V:OFF,
// so that AutoRun commands, registry defaults and other programs first on PATH change nothing. Every run of
// Quorbit.exe that has a standard error handle has one of its own, and any byte there fails its check.
// The first line names the host: Windows' version and build, or Wine's version; the next says the SHA-256 of the
// copy of Quorbit.exe that every check runs. Then one line per check, "ok ID (TITLE)", "FAIL ID (TITLE): what
// differed" or "skipped ID (TITLE): why" (each console check also says in which geometry and host it ran), then
// "N passed, N failed, N skipped", after a line that says how many checks were judged against Windows' expectations,
// against a declared alternative of this Wine, or could not be shown. ID is the check's stable id, GROUP.NAME. The
// status is 0 when nothing failed, at least one check ran and each check of each group that ran was reported exactly
// once (--leave-out ID drops one from the report, to show that the run then fails), 1 otherwise, 2 for a wrong
// command line. --junit FILE writes the same results as JUnit XML: each check a testcase named by its id, with
// properties for what it touches (its group, what it judges, whether it needs a console, whether it is a probe of the
// host rather than a check of Quorbit.exe, what it was judged against); the host, the groups that ran, those figures
// and that SHA-256 (exe_sha256, the record of the bytes it tested) are the suite's properties.
// Under Wine every check runs as on Windows and is then judged against the declared differences between Wine and
// Windows (tests/data/wine_differences.txt, built in; --differences FILE reads FILE instead), each the one aspect of
// a check that a Wine shows otherwise and exactly what it shows: the check passes only with exactly that and all else
// as on Windows, a declaration that Windows' expectation bears out fails as stale, and whatever else fails, fails. On
// Windows they are not read.
// Every run of Quorbit.exe has a limit of its own and is ended, with all it started, when it runs out;
// no work starts after the deadline (50 s unless --deadline says otherwise), so the whole check ends within
// 60 s however broken the exe is. A machine where every process start is slow (Wine under emulation,
// sharing its processors with a test run) may need a later deadline and a longer limit (--run-limit).
// Each run is bounded by a job of its own, nested in any job this process is in; where jobs cannot nest
// (Windows 7, or a CI agent's job), by a job it breaks away into, where that is allowed; else by ending its
// process tree. The closing line says which; --bound forces one of them.
#include "check_core.h"
#include "cli_cases.h"
#include "console_checks.h"
#include "embedded_texts.h"
#include "help_screens.h"
#include "launch.h"
#include "pseudoconsole.h"
#include "wine_differences.h"

#include <windows.h>

#include <algorithm>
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

// The Windows version and build, as ntdll reports them: GetVersionEx answers only what the exe's manifest names.
std::string windows_version()
{
    typedef LONG(WINAPI * version_function)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    FARPROC found = ntdll != nullptr ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
    OSVERSIONINFOW info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    if (found == nullptr || reinterpret_cast<version_function>(reinterpret_cast<void*>(found))(&info) != 0)
        return "Windows of an unknown version";
    return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + " build " +
           std::to_string(info.dwBuildNumber);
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
std::string exe_sha256;  // of the copy in it that every check runs; "" when it could not be had
std::string cmd_exe;
std::string bits;  // "64" or "32", as --expect says
std::string by_probe;  // the status that the probe's answer gives: "0" or "1"

// The /v line that is right here.
std::string verbose_line()
{
    return " \xFE Windows version is " + bits + " bit\r\n";
}

std::string numbered(const char* name, std::size_t i, const char* extension)
{
    return work + name + std::to_string(i) + extension;
}

// A file of the work folder as batch lines name it: its full path, quoted. The inner cmd.exe that for /f and
// a pipe start runs AutoRun, which may change the current folder (cd, conda, clink).
std::string in_work(const std::string& name)
{
    return "\"" + work + name + "\"";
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
    // The bytes that every check runs, as the record of what was tested: a release is published only once
    // each record names the exe that it ships.
    std::string why;
    exe_sha256 = file_sha256(work + "Quorbit.exe", &why);
    if (exe_sha256.empty())
        return why;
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
    check_info check;
    std::string lines;
    std::string marker;
    DWORD limit;  // run_limit() for each process that its lines start
    bool quorbit_alone;  // the lines run Quorbit.exe and nothing else: a run for the slowest-run figure
    finding (*judge)(std::size_t index, const std::string& status);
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
// standard handles: Quorbit.exe's output then went there, not to the file it was redirected to.) /D: no
// AutoRun commands; /E:ON /V:OFF: command extensions on and delayed expansion off, whatever the registry's
// defaults say.
bool start_batch(const std::string& batch, const std::string& output, job_process* run, std::string* why)
{
    HANDLE nul = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = inheritable_file((work + output).c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    const std_handles handles = {nul, out, out};
    *why = system_error(("open NUL and " + work + output).c_str());
    const bool started = nul != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
                         start_in_job("\"" + cmd_exe + "\" /D /E:ON /V:OFF /c " + batch, CREATE_NO_WINDOW, &handles,
                                      nullptr, work.c_str(), run, why);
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

void stop_lane(lane* l, const finding& why)
{
    for (; l->next < l->items.size(); ++l->next)
        report(l->items[l->next].check, why, 0, l->items[l->next].index);
}

// The whole check's time ran out before the check could start.
finding cut_before_start()
{
    finding cut;
    cut.failure = not_reached();
    cut.deadline_cut = true;
    return cut;
}

finding failed(const std::string& failure)
{
    finding f;
    f.failure = failure;
    return f;
}

// A cmd.exe for the items from next on.
void start_lane(lane* l)
{
    if (time_left() == 0) {
        stop_lane(l, cut_before_start());
        return;
    }
    std::string batch = "@echo off\r\n";
    for (std::size_t i = l->next; i < l->items.size(); ++i) {
        DeleteFileA((work + l->items[i].marker).c_str());
        batch += l->items[i].lines;
    }
    std::string why = system_error(("write " + work + l->name + ".bat").c_str());
    if (!write_bytes(work + l->name + ".bat", batch) || !start_batch(l->name + ".bat", l->name + "-cmd.txt", &l->run, &why)) {
        stop_lane(l, failed("start " + cmd_exe + " /c " + l->name + ".bat: " + why));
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
        report(item.check, item.judge(item.index, status), ms, item.index);
        l->current_since = written;
        if (++l->next < l->items.size()) {
            l->own_limit = l->items[l->next].limit;
            l->limit = limit_for(l->own_limit);
        }
    }
    finding cut;
    const DWORD current_ms = since(l->current_since);
    if (l->next < l->items.size() && !ended && current_ms >= l->limit) {
        cut.failure = cut_short(l->limit, l->own_limit);
        cut.deadline_cut = shortened(l->limit, l->own_limit);
    }
    if (l->next == l->items.size() || ended || !cut.failure.empty()) {
        release(&l->run);
        l->running = false;
        if (l->next < l->items.size()) {
            if (cut.failure.empty()) {
                std::string said;
                read_bytes(work + l->name + "-cmd.txt", &said);
                cut.failure = "cmd.exe ended before this check was done (it wrote " + quoted(said) + ")";
            }
            report(l->items[l->next].check, cut, current_ms, l->items[l->next].index);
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
    check_info check;
    std::string command;  // as it goes into the batch file, so %% reaches Quorbit.exe as %
    std::string want_status;
    std::string want_output;
};

std::vector<cli_case> cases;

// What a case wants on standard output, as a property of its check says it.
std::string output_kind(const std::string& output)
{
    if (output.empty())
        return "nothing";
    return output == verbose_line() ? "verbose" : output == help_as_redirected() ? "help" : "other";
}

// The case table as tests/data/cli_cases.h reads it (the unit tests and the fuzzers' seeds read it so too), each
// case's id from its command as written: cli.NAME, with the name that the unit tests and the seeds take too.
std::vector<cli_cases::table_line> case_table()
{
    return cli_cases::parse_table(std::string(reinterpret_cast<const char*>(cli_cases_text), cli_cases_text_size));
}

check_info case_check(const cli_cases::table_line& line)
{
    const bool probe = line.status == "P";
    return {"cli." + line.name, "Quorbit.exe" + (line.command_text.empty() ? "" : " " + line.command_text),
            "status output errors", false,
            {{"runs", line.command_text},
             {"want-status", probe ? "probe" : line.status},
             {"want-output", output_kind(cli_cases::output_on(line, bits == "64" ? 64 : 32))}},
            {"status", "output"}, false};
}

const check_info case_table_check = {"cli.table", "the case table built into this exe", "", false, {}, {}, false};

// Every case of the table that can run; a line that cannot be run as written fails as a case of its own.
std::vector<cli_case> command_line_cases()
{
    std::vector<cli_case> table;
    const int answer_bits = bits == "64" ? 64 : 32;
    for (const cli_cases::table_line& line : case_table()) {
        cli_case c;
        c.check = case_check(line);
        if (!line.fault.empty()) {
            report(c.check, "cli_cases.txt line " + std::to_string(line.number) + ": " + line.fault, 0);
            continue;
        }
        c.command = line.command;
        c.want_status = std::to_string(cli_cases::status_on(line, answer_bits));
        c.want_output = cli_cases::output_on(line, answer_bits);
        table.push_back(c);
    }
    return table;
}

// What a run wrote to its own standard error file, as a failure; "" when it wrote nothing.
std::string errors_in(const std::string& file)
{
    std::string errors;
    if (!read_bytes(work + file, &errors))
        return "no standard error file " + file;
    return errors.empty() ? "" : "standard error: " + quoted(errors);
}

// A run's exit status as its check measures it: a Wine may give another.
aspect status_aspect(const std::string& status, const std::string& want)
{
    return {"status", quoted(status), status == want, "status " + status + ", want " + want};
}

// What a run wrote to standard output, as its check measures it.
aspect output_aspect(const std::string& output, const std::string& want)
{
    return {"output", quoted(output), output == want, "output " + difference(output, want)};
}

finding judge_case(std::size_t i, const std::string& status)
{
    const cli_case& c = cases[i];
    std::string output;
    finding f;
    f.aspects.push_back(status_aspect(status, c.want_status));
    if (!read_bytes(numbered("out", i, ".txt"), &output))
        f.failure = "no output file";
    else
        f.aspects.push_back(output_aspect(output, c.want_output));
    f.failure = joined(f.failure, errors_in("err" + std::to_string(i) + ".txt"));
    return f;
}

// Each case as the Wine tests ran it, Quorbit.exe by its full path: a line "Quorbit.exe COMMAND >outN.txt
// 2>errN.txt", its status kept after it.
void add_command_line_cases(std::vector<batch_item>* items)
{
    cases = command_line_cases();
    if (cases.empty())
        report(case_table_check, "no case in the table built into this exe", 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string n = std::to_string(i);
        items->push_back({cases[i].check,
                          in_work("Quorbit.exe") + " " + cases[i].command + " >" + in_work("out" + n + ".txt") + " 2>" +
                              in_work("err" + n + ".txt") + "\r\n>" + in_work("rc" + n + ".txt") +
                              " echo %ERRORLEVEL%\r\n",
                          "rc" + n + ".txt", run_limit(), true, judge_case, i});
    }
}

// --- Batch idioms ----------------------------------------------------------------------------------

struct idiom {
    const char* file;  // its files' names, and its id: batch.FILE
    const char* title;
    const char* runs;  // Quorbit.exe's arguments, or null where it does not run Quorbit.exe
    DWORD processes;   // that it starts: Quorbit.exe, and find, start's console or a second cmd.exe
    std::string batch;
    std::string want;
    bool has_errors;  // Quorbit.exe's standard error goes to FILE-err.txt; start /wait gives it a console of its own
    // For the README's example where Quorbit.exe did not run: the status its first line must give ("" for any of
    // 2 or more), which want holds as <status>; null for the rest.
    const char* status_shown;
    // The status that cmd.exe keeps once the idiom has run, where that is Quorbit.exe's: "" where it is not judged.
    std::string want_status;
};

// What the batch file wrote is judged, the status it leaves where that is Quorbit.exe's, and Quorbit.exe's standard
// error where it has one of its own.
check_info idiom_check(const idiom& it)
{
    const std::string judges = std::string(it.want_status.empty() ? "" : "status ") + "output" +
                               (it.has_errors ? " errors" : "");
    check_info check = {std::string("batch.") + it.file, it.title, judges, false, {}, {"output"}, false};
    if (!it.want_status.empty())
        check.aspects.push_back("status");
    if (it.runs != nullptr)
        check.more.push_back({"runs", it.runs});
    return check;
}

std::vector<idiom> idioms;

// The README's example, its lines ending in CR LF as a batch file's do.
std::string readme_example()
{
    return lf_to_crlf(std::string(reinterpret_cast<const char*>(readme_batch_example), readme_batch_example_size));
}

const std::string quorbit_name = "Quorbit.exe";

// Whether a line of the example runs Quorbit.exe: it starts with its name, then ends or goes on after a space.
bool runs_quorbit(const std::string& line)
{
    return line.compare(0, quorbit_name.size(), quorbit_name) == 0 &&
           (line.size() == quorbit_name.size() || line[quorbit_name.size()] == ' ');
}

// The README's example, with each line that runs Quorbit.exe running `command` instead (Quorbit.exe by its full
// path, or what stands in its place) and its standard error sent to a file of its own. "" when no line of the
// example runs Quorbit.exe.
std::string example_running(const std::string& command, const std::string& errors_file)
{
    const std::string example = readme_example();
    std::string out;
    bool named = false;
    for (std::size_t start = 0; start < example.size();) {
        std::size_t end = example.find("\r\n", start);
        end = end == std::string::npos ? example.size() : end;
        std::string line = example.substr(start, end - start);
        start = end + 2;
        if (runs_quorbit(line)) {
            line = command + line.substr(quorbit_name.size()) + " 2>" + in_work(errors_file);
            named = true;
        }
        out += line + "\r\n";
    }
    return named ? out : "";
}

// The arguments that the README's example gives Quorbit.exe on its first line that runs it.
std::string example_arguments()
{
    const std::string example = readme_example();
    for (std::size_t start = 0; start < example.size();) {
        std::size_t end = example.find("\r\n", start);
        end = end == std::string::npos ? example.size() : end;
        const std::string line = example.substr(start, end - start);
        start = end + 2;
        if (runs_quorbit(line))
            return trimmed(line.substr(quorbit_name.size()));
    }
    return "";
}

std::vector<idiom> batch_idioms()
{
    const std::string verbose = verbose_line();
    const std::string quorbit = in_work("Quorbit.exe");
    // Where Quorbit.exe did not run, the example must say so, and fall back on what the environment says,
    // never taking the status for one of Quorbit's answers: on 64-bit Windows it must never say 32.
    const std::string not_run = "Quorbit.exe did not run: cmd.exe gave status <status>\r\n"
                                "Fallback, by PROCESSOR_ARCHITECTURE: Windows " + bits + " bit\r\nran to the end\r\n";
    static std::string example_runs;
    example_runs = example_arguments();
    return {
        // What follows the example's last line shows that the batch got there: a GOTO to a label that
        // the example lost would end it early.
        {"example", "the README's example, run to its end", example_runs.c_str(), 1,
         example_running(quorbit, "example-err.txt") + "ECHO ran to the end\r\n",
         "Windows " + bits + " bit\r\nran to the end\r\n", true, nullptr, ""},
        // cmd.exe's own error where the program is not there (9009, or 3 for a folder that is not there).
        {"absent", "the README's example with no Quorbit.exe where it names it takes its did-not-run branch", nullptr, 1,
         example_running(in_work("absent\\Quorbit.exe"), "absent-err.txt") + "ECHO ran to the end\r\n", not_run, false,
         "", ""},
        // The lowest status that is not Quorbit's, as where Windows cannot start a 32-bit program at all. The
        // cmd.exe of the batch's own System32: Sysnative is there only for 32-bit programs such as this one.
        {"status2", "the README's example with a program that ends with status 2 in Quorbit.exe's place takes its "
                    "did-not-run branch",
         nullptr, 1,
         example_running("\"%SystemRoot%\\System32\\cmd.exe\" /D /C EXIT 2", "status2-err.txt") + "ECHO ran to the end\r\n",
         not_run, false, "2", ""},
        {"startwait", "start /wait", "/v", 3,
         "@echo off\r\nstart \"\" /wait " + quorbit + " /v\r\necho status %ERRORLEVEL%\r\n", "status " + by_probe + "\r\n",
         false, nullptr, ""},
        {"calling", "call", "/v", 1,
         "@echo off\r\ncall " + quorbit + " /v 2>" + in_work("calling-err.txt") + "\r\necho status %ERRORLEVEL%\r\n",
         verbose + "status " + by_probe + "\r\n", true, nullptr, ""},
        // for /f reads the line through code pages (Wine's cmd.exe turns 0xFE into "_"), so the line is
        // compared from its fourth character on; the bytes of the line are the case table's business. The
        // inner cmd.exe strips the first and the last quote of a command line that starts with one, so the
        // whole line is quoted once more; the outer one then sees the redirection inside quotes and leaves it.
        {"forf", "for /f capturing the /v line", "/v", 2,
         "@echo off\r\nfor /f \"delims=\" %%L in ('\"" + quorbit + " /v 2>" + in_work("forf-err.txt") +
             "\"') do set \"line=%%L\"\r\necho [%line:~3%]\r\n",
         "[Windows version is " + bits + " bit]\r\n", true, nullptr, ""},
        // find by its full path: Git for Windows and MSYS put another find.exe first on PATH.
        {"pipe", "/v through a pipe to find", "/v", 2,
         "@echo off\r\n" + quorbit + " /v 2>" + in_work("pipe-err.txt") +
             " | \"%SystemRoot%\\System32\\find.exe\" \"Windows version is\"\r\necho status %ERRORLEVEL%\r\n",
         verbose + "status 0\r\n", true, nullptr, ""},
        // echo keeps the space before ||, and leaves the status as Quorbit.exe gave it.
        {"andor", "Quorbit && echo 64 || echo 32", "", 1,
         "@echo off\r\n" + quorbit + " 2>" + in_work("andor-err.txt") + " && echo 64 || echo 32\r\n",
         bits == "64" ? "64 \r\n" : "32\r\n", true, nullptr, by_probe},
    };
}

// The status that the first line of got gives after "gave status ", put there as <status>, and what is wrong with
// it: "" when it is `want`, or any of 2 or more when want is "". A line without it is left for the comparison.
std::string status_taken_out(std::string* got, const std::string& want)
{
    const std::string said = "gave status ";
    const std::size_t at = got->find(said);
    if (at == std::string::npos || at > got->find("\r\n"))
        return "";
    const std::size_t from = at + said.size();
    const std::size_t digits_end = got->find_first_not_of("0123456789", from);
    const std::size_t to = digits_end == std::string::npos ? got->size() : digits_end;
    const std::string number = got->substr(from, to - from);
    got->replace(from, to - from, "<status>");
    if (number.empty() || number.size() > 9 || (want.empty() ? std::stoul(number) < 2 : number != want))
        return "its first line gives status " + quoted(number) + ", want " + (want.empty() ? "2 or more" : want);
    return "";
}

finding judge_idiom(std::size_t i, const std::string& status)
{
    const idiom& it = idioms[i];
    std::string got;
    read_bytes(work + it.file + "-out.txt", &got);
    finding f;
    f.failure = it.status_shown != nullptr ? status_taken_out(&got, it.status_shown) : "";
    if (!it.want_status.empty())
        f.aspects.push_back(status_aspect(status, it.want_status));
    f.aspects.push_back(output_aspect(got, it.want));
    if (it.has_errors)
        f.failure = joined(f.failure, errors_in(std::string(it.file) + "-err.txt"));
    return f;
}

// Each idiom is a batch file of its own, called from the checks' batch file with its output (cmd's and find's
// errors included) to a file.
void add_batch_idioms(std::vector<batch_item>* items)
{
    for (std::size_t i = 0; i < idioms.size(); ++i) {
        const idiom& it = idioms[i];
        const std::string file = it.file;
        if (it.batch.find("Quorbit.exe") == std::string::npos) {
            report(idiom_check(it), "no line of it runs Quorbit.exe, which it must name by its full path", 0, i);
            continue;
        }
        if (!write_bytes(work + file + ".bat", it.batch)) {
            report(idiom_check(it), system_error(("write " + work + file + ".bat").c_str()), 0, i);
            continue;
        }
        items->push_back({idiom_check(it), "call " + in_work(file + ".bat") + " >" + in_work(file + "-out.txt") +
                                               " 2>&1\r\n>" + in_work(file + ".rc") + " echo %ERRORLEVEL%\r\n",
                          file + ".rc", it.processes * run_limit(), false, judge_idiom, i});
    }
}

// --- Launches: the launch table --------------------------------------------------------------------

// One standard handle of a launch, as the table names it.
enum class handle_kind { closed, invalid, nul, file, pipe, gone };

struct handle_name {
    const char* word;
    handle_kind kind;
    const char* as_output;  // how a case name says it, as standard output
};

const handle_name handle_names[] = {
    {"closed", handle_kind::closed, "closed"},
    {"invalid", handle_kind::invalid, "invalid"},
    {"nul", handle_kind::nul, "to NUL"},
    {"file", handle_kind::file, "to a file"},
    {"pipe", handle_kind::pipe, "to a pipe"},
    {"gone", handle_kind::gone, "to a pipe whose reader has gone"},
};

struct launch_case {
    check_info check;
    std::string arguments;
    std::string want_status;
    std::string want_output;  // what standard output must hold
    bool output_read;         // whether it can be read back at all
    handle_kind handles[3];   // input, output, error
};

std::vector<launch_case> launches;
std::string launch_trouble;  // what is wrong with the table, or ""
const check_info launch_table_check = {"launch.table", "the launch table built into this exe", "", false, {}, {}, false};

const handle_name* find_handle(const std::string& word)
{
    for (const handle_name& h : handle_names) {
        if (word == h.word)
            return &h;
    }
    return nullptr;
}

// The table: "status | output | in out err | arguments", each field trimmed; status P is the probe's; output
// verbose, help, nothing, or empty where it cannot be read back. "" or what is wrong with a line.
std::string launch_cases()
{
    const std::string text(reinterpret_cast<const char*>(launch_cases_text), launch_cases_text_size);
    std::vector<std::size_t> line_numbers;
    std::size_t line_number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++line_number;
        if (trimmed(line).empty() || line[0] == '#')
            continue;
        const std::string where = "line " + std::to_string(line_number) + ": ";
        std::vector<std::string> fields;
        for (std::size_t at = 0; at <= line.size();) {
            std::size_t bar = line.find('|', at);
            bar = bar == std::string::npos ? line.size() : bar;
            fields.push_back(trimmed(line.substr(at, bar - at)));
            at = bar + 1;
        }
        if (fields.size() != 4)
            return where + "want 4 fields, status | output | handles | arguments";
        launch_case c;
        c.want_status = fields[0] == "P" ? by_probe : fields[0];
        c.arguments = fields[3];
        std::vector<std::string> words;
        for (std::size_t at = 0; at < fields[2].size();) {
            const std::size_t space = fields[2].find(' ', at) == std::string::npos ? fields[2].size() : fields[2].find(' ', at);
            if (space > at)
                words.push_back(fields[2].substr(at, space - at));
            at = space + 1;
        }
        if (words.size() != 3)
            return where + "want three handles, for standard input, output and error";
        const handle_name* named[3];
        for (int i = 0; i < 3; ++i) {
            named[i] = find_handle(words[static_cast<std::size_t>(i)]);
            if (named[i] == nullptr)
                return where + "no handle " + words[static_cast<std::size_t>(i)];
            c.handles[i] = named[i]->kind;
        }
        c.output_read = c.handles[1] == handle_kind::file || c.handles[1] == handle_kind::pipe;
        if (fields[1] == "verbose")
            c.want_output = verbose_line();
        else if (fields[1] == "help")
            c.want_output = help_as_redirected();
        else if (fields[1] != "nothing" && !fields[1].empty())
            return where + "no output " + fields[1];
        if (c.output_read == fields[1].empty())
            return where + (c.output_read ? "a file or pipe as standard output wants the output it must hold"
                                          : "standard output " + words[1] + " cannot be read back");
        const std::string handles = words[0] + " " + words[1] + " " + words[2];
        const bool error_read = c.handles[2] == handle_kind::file || c.handles[2] == handle_kind::pipe;
        // Named from the whole line, as the case table's lines are: no edit elsewhere renames a case.
        c.check = {"launch." + cli_cases::stable_name(c.arguments + " " + handles, fields[0] + " | " + fields[1] + " | " +
                                                                                      handles + " | " + fields[3]),
                   "no console: Quorbit.exe " + c.arguments + ", " +
                       (words[0] == words[1] && words[1] == words[2] ? "standard handles " + words[0]
                                                                     : std::string("output ") + named[1]->as_output),
                   std::string("status") + (c.output_read ? " output" : "") + (error_read ? " errors" : ""), false,
                   {{"runs", c.arguments}, {"want-status", fields[0] == "P" ? "probe" : fields[0]}},
                   {"status"}, false};
        if (c.output_read) {
            c.check.more.push_back({"want-output", fields[1]});
            c.check.aspects.push_back("output");
        }
        for (std::size_t earlier = 0; earlier < launches.size(); ++earlier) {
            if (launches[earlier].check.id == c.check.id)
                return where + "repeats line " + std::to_string(line_numbers[earlier]) +
                       ": the same arguments, handles and expectations";
        }
        launches.push_back(c);
        line_numbers.push_back(line_number);
    }
    return launches.empty() ? "no case in the table built into this exe" : "";
}

// The handles of one launch: the child's, and the ends that this process reads.
struct launch_handles {
    HANDLE child[3];
    HANDLE readers[2];  // of standard output and error, when they are pipes
    std::string files[2];
};

std::string open_handle(handle_kind kind, int which, const std::string& file, launch_handles* h)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE reader = nullptr;
    switch (kind) {
    case handle_kind::closed:
        h->child[which] = nullptr;
        return "";
    case handle_kind::invalid:
        h->child[which] = INVALID_HANDLE_VALUE;
        return "";
    case handle_kind::nul:
        h->child[which] = inheritable_file("NUL", which == 0 ? GENERIC_READ : GENERIC_WRITE, OPEN_EXISTING);
        return h->child[which] == INVALID_HANDLE_VALUE ? system_error("open NUL") : "";
    case handle_kind::file:
        h->files[which - 1] = file;
        h->child[which] = inheritable_file(file.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
        return h->child[which] == INVALID_HANDLE_VALUE ? system_error(("create " + file).c_str()) : "";
    case handle_kind::pipe:
    case handle_kind::gone:
        if (!CreatePipe(&reader, &h->child[which], &inherit, 65536)) {
            h->child[which] = nullptr;
            return system_error("CreatePipe");
        }
        SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
        if (kind == handle_kind::gone)
            CloseHandle(reader);
        else
            h->readers[which - 1] = reader;
        return "";
    }
    return "";
}

void close_child_handles(launch_handles* h)
{
    for (HANDLE& handle : h->child) {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        handle = nullptr;
    }
}

struct launch_outcome {
    std::string failure;  // could not start, or ended by the limit
    bool deadline_cut;    // the limit that ended it, or that it never started within, was the whole check's
    DWORD status;
    std::string written[2];  // standard output and error, as read back
    DWORD ms;
};

// Reads what waits in a pipe, without blocking.
void drain(HANDLE pipe, std::string* bytes)
{
    DWORD waiting = 0;
    char block[4096];
    while (pipe != nullptr && PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
        DWORD read = 0;
        if (!ReadFile(pipe, block, sizeof block, &read, nullptr) || read == 0)
            break;
        bytes->append(block, read);
    }
}

// One case on its way: from the work folder with no console; its own ends of the pipes and files are closed as
// soon as it has started, so that nothing else this process starts meanwhile inherits them.
struct launch_run {
    launch_handles h;
    job_process run;
    DWORD limit;
    bool running;
    launch_outcome outcome;
};

void start_launch(std::size_t index, launch_run* r)
{
    const launch_case& c = launches[index];
    r->outcome = {"", false, 0, {"", ""}, 0};
    r->running = false;
    r->h = {{nullptr, nullptr, nullptr}, {nullptr, nullptr}, {"", ""}};
    if (time_left() == 0) {
        r->outcome.failure = not_reached();
        r->outcome.deadline_cut = true;
        return;
    }
    const char* const suffixes[3] = {"-in.txt", "-out.txt", "-err.txt"};
    for (int i = 0; i < 3 && r->outcome.failure.empty(); ++i)
        r->outcome.failure = open_handle(c.handles[i], i, work + "launch" + std::to_string(index) + suffixes[i], &r->h);
    std::string why;
    const std_handles handles = {r->h.child[0], r->h.child[1], r->h.child[2]};
    if (r->outcome.failure.empty()) {
        r->running = start_in_job("\"" + work + "Quorbit.exe\" " + c.arguments, DETACHED_PROCESS, &handles, nullptr,
                                  work.c_str(), &r->run, &why);
        if (!r->running)
            r->outcome.failure = "start Quorbit.exe: " + why;
    }
    close_child_handles(&r->h);
    r->limit = limit_for(run_limit());
}

// Reads what it has written so far; true once it has ended or run out of time, and its outcome is complete.
bool settled(launch_run* r)
{
    if (r->running) {
        const bool ended = WaitForSingleObject(r->run.process.hProcess, 0) == WAIT_OBJECT_0;
        drain(r->h.readers[0], &r->outcome.written[0]);
        drain(r->h.readers[1], &r->outcome.written[1]);
        if (!ended && since(r->run.started_ms) < r->limit)
            return false;
        r->outcome.ms = since(r->run.started_ms);
        if (ended) {
            GetExitCodeProcess(r->run.process.hProcess, &r->outcome.status);
            note_run(r->outcome.ms);
        } else {
            r->outcome.failure = cut_short(r->limit, run_limit());
            r->outcome.deadline_cut = shortened(r->limit, run_limit());
        }
        release(&r->run);
        r->running = false;
    }
    for (int i = 0; i < 2; ++i) {
        if (r->h.readers[i] != nullptr) {
            drain(r->h.readers[i], &r->outcome.written[i]);
            CloseHandle(r->h.readers[i]);
            r->h.readers[i] = nullptr;
        }
        if (!r->h.files[i].empty())
            read_bytes(r->h.files[i], &r->outcome.written[i]);
    }
    return true;
}

finding judge_launch(std::size_t index, const launch_outcome& outcome)
{
    const launch_case& c = launches[index];
    finding f;
    f.failure = outcome.failure;
    f.deadline_cut = outcome.deadline_cut;
    if (!outcome.failure.empty())
        return f;
    f.aspects.push_back(status_aspect(std::to_string(outcome.status), c.want_status));
    if (c.output_read && c.want_output == help_as_redirected() && !expected_help().fault.empty())
        f.failure = expected_help().fault;
    else if (c.output_read)
        f.aspects.push_back(output_aspect(outcome.written[0], c.want_output));
    if (!outcome.written[1].empty())
        f.failure = joined(f.failure, "standard error: " + quoted(outcome.written[1]));
    return f;
}

// Every launch is DETACHED_PROCESS: no console at all, so /? can read no key and must end by itself. Two run at a
// time, as the batch files' two cmd.exes do: under Wine a process's start is mostly waiting.
void check_launches()
{
    if (!launch_trouble.empty()) {
        report(launch_table_check, launch_trouble, 0);
        return;
    }
    const std::size_t at_once = 2;
    std::vector<launch_run> runs(launches.size());
    std::vector<std::size_t> active;
    std::size_t next = 0;
    while (next < launches.size() || !active.empty()) {
        while (active.size() < at_once && next < launches.size()) {
            start_launch(next, &runs[next]);
            active.push_back(next++);
        }
        wait_polling(runs[active.front()].running ? runs[active.front()].run.process.hProcess : GetCurrentProcess(),
                     runs[active.front()].running ? poll_ms : 0);
        for (std::size_t i = 0; i < active.size();) {
            const std::size_t index = active[i];
            if (settled(&runs[index])) {
                report(launches[index].check, judge_launch(index, runs[index].outcome), runs[index].outcome.ms,
                       index);
                active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
}

// --- Report ----------------------------------------------------------------------------------------

// What a verdict was judged against, as the report names it.
const char* basis_name(basis against)
{
    return against == basis::windows ? "windows" : against == basis::declared ? "wine" : "not-shown";
}

std::string property(const std::string& indent, const std::string& name, const std::string& value)
{
    return indent + "<property name=\"" + name + "\" value=\"" + xml_escaped(value) + "\"/>\n";
}

// Each check a testcase named by its id, with what it touches as properties; the suite's properties name the host,
// so that results of two hosts (two Wines) can always be told apart.
bool write_junit(const std::vector<result>& results, const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& suite, DWORD ms)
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
           "\">\n    <properties>\n";
    for (const auto& p : suite)
        xml += property("      ", p.first, p.second);
    xml += "    </properties>\n";
    for (const result& r : results) {
        std::snprintf(number, sizeof number, "%.3f", r.ms / 1000.0);
        const std::string group = group_of(r.check);
        xml += "    <testcase classname=\"quorbit_check." + group + "\" name=\"" + xml_escaped(r.check.id) + "\" time=\"" +
               number + "\">\n      <properties>\n";
        const std::string indent = "        ";
        xml += property(indent, "title", r.check.title) + property(indent, "group", group) +
               property(indent, "judges", r.check.judges) +
               property(indent, "needs-console", r.check.needs_console ? "yes" : "no") +
               property(indent, "subject", r.check.of_host ? "host" : "Quorbit.exe") +
               property(indent, "judged-against", basis_name(r.against));
        for (const auto& p : r.check.more)
            xml += property(indent, p.first, p.second);
        if (!r.declared.empty())
            xml += property(indent, "declared-difference", r.declared);
        // A check that passed as declared says what it was held to, as a failure says what differed.
        if (r.kind == verdict::ok && !r.message.empty())
            xml += property(indent, "as-declared", r.message);
        if (r.found.deadline_cut)
            xml += property(indent, "cut-short", "by the whole check's deadline");
        xml += "      </properties>\n";
        if (r.kind != verdict::ok) {
            const char* element = r.kind == verdict::fail ? "failure" : "skipped";
            xml += "      <" + std::string(element) + " message=\"" + xml_escaped(r.message) + "\"/>\n";
        }
        if (!r.note.empty())
            xml += "      <system-out>" + xml_escaped(r.note) + "</system-out>\n";
        xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return write_bytes(path, xml);
}

int usage(const char* why)
{
    std::fprintf(stderr,
                 "quorbit_check: %s\nusage: quorbit_check.exe --expect 64|32 [--junit FILE] [--only GROUP[,GROUP...]] "
                 "[--deadline SECONDS] [--run-limit SECONDS]\n"
                 "       [--bound nested-job|breakaway|process-tree] [--differences FILE] [--leave-out ID] "
                 "PATH\\TO\\Quorbit.exe\n"
                 "  groups: cli, batch, launch, console, pty (all by default)\n"
                 "  --deadline: no work starts after it (50 s by default, so the check ends within 60 s)\n"
                 "  --run-limit: the limit of one run of Quorbit.exe (15 s by default)\n"
                 "  --bound: how each run is bounded; by default a nested job, else breakaway, else its process tree\n"
                 "  --differences: under Wine, the declared differences from FILE, not those built in\n"
                 "  --leave-out: drop check ID from the report, which then fails, as every check must be reported\n",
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

const check_info work_folder_check = {"setup.work-folder", "a work folder with a copy of Quorbit.exe", "", false, {},
                                      {}, false};
const check_info differences_check = {"setup.differences", "the declared differences between Wine and Windows", "",
                                      false, {}, {}, false};
const check_info completeness_check = {"setup.every-check-reported",
                                       "each check of each group that ran was reported exactly once", "", false, {}, {},
                                       false};

// The checks of a group that must be reported once it has run, whatever they find.
std::vector<check_info> group_checks(const std::string& group)
{
    std::vector<check_info> checks;
    if (group == "cli") {
        for (const cli_cases::table_line& line : case_table())
            checks.push_back(case_check(line));
        if (checks.empty())
            checks.push_back(case_table_check);
    } else if (group == "batch") {
        for (const idiom& it : idioms)
            checks.push_back(idiom_check(it));
    } else if (group == "launch") {
        for (const launch_case& c : launches)
            checks.push_back(c.check);
        if (!launch_trouble.empty())
            checks.assign(1, launch_table_check);
    } else if (group == "console") {
        checks = console_checks();
    } else if (group == "pty") {
        checks = pty_checks();
    }
    return checks;
}

// Every check this exe has, whichever groups run, with the aspects it measures: a declaration for any other id, or of
// an aspect its check does not measure, is a fault of the table.
wine_differences::known_checks every_check()
{
    wine_differences::known_checks known;
    for (const check_info& check : {work_folder_check, differences_check, completeness_check, case_table_check,
                                    launch_table_check})
        known[check.id] = check.aspects;
    for (const char* group : check_groups) {
        for (const check_info& check : group_checks(group))
            known[check.id] = check.aspects;
    }
    return known;
}

// Under Wine, the declared differences: FILE's, or else those built in, with a failure for any line that cannot be
// read or names no check. On Windows they are not read: every check counts.
wine_differences::table read_differences(const std::string& wine, const std::string& file, std::string* source)
{
    wine_differences::table table;
    if (wine.empty()) {
        *source = "not read on Windows";
        return table;
    }
    std::string text(reinterpret_cast<const char*>(wine_differences_text), wine_differences_text_size);
    *source = "built in";
    if (!file.empty()) {
        *source = file;
        if (!read_bytes(file, &text)) {
            report(differences_check, system_error(("read " + file).c_str()), 0);
            return table;
        }
    }
    table = wine_differences::parse(text);
    std::vector<std::string> faults = table.faults;
    const wine_differences::known_checks known = every_check();
    for (const std::string& fault : wine_differences::unknown_ids(table, known))
        faults.push_back(fault);
    table = wine_differences::applicable(table, known);
    std::string failure;
    for (const std::string& fault : faults)
        failure = joined(failure, fault);
    if (!failure.empty())
        report(differences_check, *source + ": " + failure, 0);
    return table;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], pty_client_switch) == 0)
        return run_pty_client(argv[2]);
    // The probe that the console group starts in a console of its own (console_checks.h).
    if (argc == 4 && std::string(argv[1]) == "--interrupt-probe")
        return interrupt_probe(argv[2], argv[3]);
    std::string expect;
    std::string junit;
    std::string only;
    std::string differences_file;
    std::string left_out;
    std::string exe;
    // One run of Quorbit.exe, Wine's start of a 32-bit process under emulation included; see DEVELOPERS.md for
    // the measurements behind it.
    DWORD run_limit_ms = 15000;
    // New work starts only within this time, and every wait ends by then: with Wine's start and the report,
    // the check ends within 60 s.
    DWORD deadline_ms = 50000;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--expect" || argument == "--junit" || argument == "--only" || argument == "--differences" ||
             argument == "--leave-out") &&
            i + 1 < argc) {
            (argument == "--expect"        ? expect
             : argument == "--junit"       ? junit
             : argument == "--only"        ? only
             : argument == "--differences" ? differences_file
                                           : left_out) = argv[++i];
        } else if ((argument == "--deadline" || argument == "--run-limit") && i + 1 < argc) {
            const std::string seconds = argv[++i];
            if (seconds.empty() || seconds.size() > 4 || seconds.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(seconds) == 0)
                return usage((argument + " wants a number of seconds from 1 to 9999, not " + seconds).c_str());
            (argument == "--deadline" ? deadline_ms : run_limit_ms) = static_cast<DWORD>(std::stoul(seconds)) * 1000;
        } else if (argument == "--bound" && i + 1 < argc) {
            const std::string how = argv[++i];
            if (how == "nested-job")
                set_bounding(bounding::nested_job);
            else if (how == "breakaway")
                set_bounding(bounding::breakaway);
            else if (how == "process-tree")
                set_bounding(bounding::process_tree);
            else
                return usage(("--bound wants nested-job, breakaway or process-tree, not " + how).c_str());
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
    const std::string host = wine.empty() ? windows_version() : "Wine " + wine + ", as " + windows_version();
    const std::string trouble = make_work(exe);
    std::printf("quorbit_check: on %s; %s, expecting %s-bit Windows; batch files run by %s; work folder %s\n",
                host.c_str(), exe.c_str(), bits.c_str(), cmd_exe.c_str(), work.c_str());
    std::printf("quorbit_check: the Quorbit.exe that every check runs, its copy there, has SHA-256 %s\n",
                exe_sha256.empty() ? "(none: it could not be copied and read)" : exe_sha256.c_str());
    idioms = batch_idioms();
    launch_trouble = launch_cases();
    std::string differences_source;
    const wine_differences::table differences = read_differences(wine, differences_file, &differences_source);

    if (!trouble.empty()) {
        report(work_folder_check, trouble, 0);
    } else {
        // The case table, then the idioms, in two cmd.exes beside the launches: under Wine, starting processes
        // is what takes the time, and one at a time would leave a processor idle. Each cmd.exe gets half of
        // the process starts.
        std::vector<batch_item> items;
        if (chosen(only, "cli"))
            add_command_line_cases(&items);
        if (chosen(only, "batch"))
            add_batch_idioms(&items);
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
            check_console({work, bits, by_probe, wine});
        if (chosen(only, "pty"))
            check_pty(work + "Quorbit.exe");
        while (!poll_lanes())
            Sleep(poll_ms);
        set_background_work(nullptr);
        lanes.clear();
    }
    remove_work();
    // The groups that ran, in their fixed order, for the report's record of what it covers.
    std::string groups_run;
    for (const char* group : check_groups) {
        if (chosen(only, group))
            groups_run += std::string(groups_run.empty() ? "" : " ") + group;
    }
    // Once every group has run: each of its checks was reported exactly once, or the report cannot be trusted to
    // say what it covers (a check that stopped being reported would otherwise go unnoticed).
    if (!left_out.empty())
        leave_out(left_out);
    if (trouble.empty()) {
        std::string incomplete;
        for (const char* group : check_groups) {
            if (!chosen(only, group))
                continue;
            std::vector<std::string> ids;
            for (const check_info& check : group_checks(group))
                ids.push_back(check.id);
            incomplete = joined(incomplete, unreported(group, ids));
        }
        // Like the other set-up checks, it is reported only when it fails.
        if (!incomplete.empty())
            report(completeness_check, incomplete, 0);
    }

    // Each line: the verdict, the check's id and what it checks, then what differed, why it was skipped, or the
    // declared difference it was held to.
    const std::vector<result> results = judged_results(differences, wine);
    int counts[3] = {0, 0, 0};
    for (const result& r : results) {
        ++counts[static_cast<int>(r.kind)];
        const char* word = r.kind == verdict::ok ? "ok" : r.kind == verdict::fail ? "FAIL" : "skipped";
        const std::string message = r.message.empty() ? "" : ": " + r.message;
        const std::string note = r.note.empty() ? "" : " [" + r.note + "]";
        std::printf("%s %s (%s%s)%s%s\n", word, r.check.id.c_str(), r.check.of_host ? "a probe of the host: " : "",
                    r.check.title.c_str(), message.c_str(), note.c_str());
    }
    const figures judged = count_figures(results);
    const DWORD ms = since_check_started();
    const std::string bounded = bounding_used();
    std::printf("quorbit_check: each run bounded by %s\n", bounded.empty() ? "nothing: no run started" : bounded.c_str());
    std::printf("quorbit_check: slowest run of Quorbit.exe %lu ms (limit of one run %lu ms); %lu ms in all\n",
                static_cast<unsigned long>(slowest_run()), static_cast<unsigned long>(run_limit()),
                static_cast<unsigned long>(ms));
    std::printf("quorbit_check: checks of Quorbit.exe judged against Windows' expectations %d, against a declared "
                "alternative of this Wine %d, not shown here %d; probes of the host %d\n",
                judged.against_windows, judged.against_wine, judged.not_shown, judged.host_probes);
    std::printf("%d passed, %d failed, %d skipped\n", counts[0], counts[1], counts[2]);
    if (!junit.empty() && !write_junit(results, junit,
                                       {{"host", host}, {"wine", wine}, {"expect", expect}, {"cmd", cmd_exe},
                                        {"differences", differences_source}, {"bounded", bounded},
                                        {"exe_sha256", exe_sha256}, {"groups", groups_run},
                                        {"against-windows", std::to_string(judged.against_windows)},
                                        {"against-wine", std::to_string(judged.against_wine)},
                                        {"not-shown", std::to_string(judged.not_shown)},
                                        {"host-probes", std::to_string(judged.host_probes)}},
                                       ms)) {
        std::printf("quorbit_check: could not write %s\n", junit.c_str());
        return 1;
    }
    return counts[1] == 0 && counts[0] > 0 ? 0 : 1;
}
