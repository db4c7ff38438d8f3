// Test-only: starting Quorbit.exe the ways the Windows test tools need, and typing into a console.
#include "launch.h"

#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

HANDLE open_console_input()
{
    return CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

HANDLE inheritable_file(const char* name, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition, 0, nullptr);
}

std::string quoted_arguments(int first, int argc, char** argv)
{
    std::string line;
    for (int i = first; i < argc; ++i) {
        if (!line.empty())
            line += ' ';
        line += std::string("\"") + argv[i] + "\"";
    }
    return line;
}

bool read_whole_file(const char* name, std::string* bytes)
{
    FILE* file = std::fopen(name, "rb");
    if (file == nullptr)
        return false;
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;)
        bytes->append(block, n);
    std::fclose(file);
    return true;
}

namespace {

bool create(std::string line, DWORD flags, bool inherit, const std_handles* handles, const STARTUPINFOA* base,
            const char* folder, PROCESS_INFORMATION* process)
{
    STARTUPINFOA startup;
    if (base != nullptr) {
        startup = *base;
    } else {
        std::memset(&startup, 0, sizeof startup);
    }
    startup.cb = sizeof startup;
    if (handles != nullptr) {
        startup.dwFlags |= STARTF_USESTDHANDLES;
        startup.hStdInput = handles->in;
        startup.hStdOutput = handles->out;
        startup.hStdError = handles->err;
    }
    return CreateProcessA(nullptr, &line[0], nullptr, nullptr, inherit ? TRUE : FALSE, flags, nullptr, folder,
                          &startup, process) != 0;
}

}  // namespace

bool start(std::string line, DWORD flags, HANDLE in, HANDLE out, PROCESS_INFORMATION* process)
{
    const std_handles handles = {in, out, out};
    return create(line, flags, true, out != nullptr ? &handles : nullptr, nullptr, nullptr, process);
}

namespace {

bounding chosen_bounding = bounding::automatic;
// What automatic has found to work; automatic until the first run.
bounding working_bounding = bounding::automatic;

const char* bounding_words(bounding how)
{
    switch (how) {
    case bounding::nested_job:
        return "a job of its own, nested in any job this process is in";
    case bounding::breakaway:
        return "a job of its own, broken away from this process's job";
    case bounding::process_tree:
        return "no job: its process tree ended by hand";
    default:
        return "";
    }
}

HANDLE new_job()
{
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr)
        return nullptr;
    // Should this process die, the job's last handle goes with it, and so does all that it started.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    std::memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

std::string joined_failure(const std::string& first, const std::string& second)
{
    return first.empty() ? second : first + "; " + second;
}

std::string error_text(const char* what)
{
    return std::string(what) + ": error " + std::to_string(GetLastError());
}

// One way: created suspended, so that nothing it starts can escape before it is in its job.
bool start_bounded(const std::string& line, DWORD flags, const std_handles* handles, const STARTUPINFOA* startup,
                   const char* folder, bounding how, job_process* run, std::string* why)
{
    std::memset(run, 0, sizeof *run);
    run->how = how;
    if (how != bounding::process_tree && (run->job = new_job()) == nullptr) {
        *why = error_text("CreateJobObject");
        return false;
    }
    const DWORD breakaway = how == bounding::breakaway ? CREATE_BREAKAWAY_FROM_JOB : 0;
    // Under Wine most of a process's start-up happens inside CreateProcess, so the clock starts before it.
    run->started_ms = GetTickCount64();
    if (!create(line, flags | CREATE_SUSPENDED | breakaway, handles != nullptr, handles, startup, folder,
                &run->process)) {
        *why = error_text(breakaway != 0 ? "CreateProcess with CREATE_BREAKAWAY_FROM_JOB" : "CreateProcess");
        if (run->job != nullptr)
            CloseHandle(run->job);
        std::memset(run, 0, sizeof *run);
        return false;
    }
    if (run->job != nullptr && !AssignProcessToJobObject(run->job, run->process.hProcess)) {
        *why = error_text("AssignProcessToJobObject");
        TerminateProcess(run->process.hProcess, 1);
        release(run);
        return false;
    }
    ResumeThread(run->process.hThread);
    return true;
}

FILETIME created_at(HANDLE process)
{
    FILETIME created = {0, 0};
    FILETIME unused[3];
    GetProcessTimes(process, &created, &unused[0], &unused[1], &unused[2]);
    return created;
}

// Ends every process whose parent chain leads to root, children before the parent they were found under. A
// pid is taken for a descendant only when that process was created after its parent, so a reused pid is left
// alone; a process whose parent had already ended is out of reach of this way.
void end_process_tree(const PROCESS_INFORMATION& root)
{
    for (int sweep = 0; sweep < 10; ++sweep) {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE)
            break;
        std::vector<PROCESSENTRY32> all;
        PROCESSENTRY32 entry;
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
            all.push_back(entry);
        CloseHandle(snapshot);
        // (pid, creation time) of the tree as found so far, root first.
        std::vector<std::pair<DWORD, FILETIME>> tree = {{root.dwProcessId, created_at(root.hProcess)}};
        std::vector<HANDLE> found;
        for (std::size_t at = 0; at < tree.size(); ++at) {
            for (const PROCESSENTRY32& candidate : all) {
                if (candidate.th32ParentProcessID != tree[at].first || candidate.th32ProcessID == root.dwProcessId)
                    continue;
                HANDLE child = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE,
                                           candidate.th32ProcessID);
                if (child == nullptr)
                    continue;
                const FILETIME born = created_at(child);
                if (CompareFileTime(&born, &tree[at].second) < 0) {
                    CloseHandle(child);
                    continue;
                }
                tree.push_back({candidate.th32ProcessID, born});
                found.push_back(child);
            }
        }
        TerminateProcess(root.hProcess, 1);
        for (HANDLE child : found) {
            TerminateProcess(child, 1);
            WaitForSingleObject(child, 1000);
            CloseHandle(child);
        }
        if (found.empty())
            break;
    }
}

}  // namespace

void set_bounding(bounding how)
{
    chosen_bounding = how;
    working_bounding = how;
}

std::string bounding_used()
{
    return bounding_words(working_bounding);
}

bool start_in_job(std::string line, DWORD flags, const std_handles* handles, const STARTUPINFOA* startup,
                  const char* folder, job_process* run, std::string* why)
{
    std::string unused;
    std::string& failure = why != nullptr ? *why : unused;
    if (working_bounding != bounding::automatic)
        return start_bounded(line, flags, handles, startup, folder, working_bounding, run, &failure);
    // The first run finds the way: a nested job fails to assign on Windows 7 inside a job, breakaway fails to
    // create where the job forbids it; what else fails would fail the same way each time.
    failure.clear();
    for (bounding how : {bounding::nested_job, bounding::breakaway, bounding::process_tree}) {
        std::string this_way;
        if (start_bounded(line, flags, handles, startup, folder, how, run, &this_way)) {
            working_bounding = how;
            return true;
        }
        failure = joined_failure(failure, std::string(bounding_words(how)) + ": " + this_way);
    }
    return false;
}

bool wait_or_end(job_process* run, DWORD limit_ms, DWORD end_status, DWORD* status)
{
    if (WaitForSingleObject(run->process.hProcess, limit_ms) == WAIT_OBJECT_0) {
        GetExitCodeProcess(run->process.hProcess, status);
        return true;
    }
    if (run->job != nullptr)
        TerminateJobObject(run->job, end_status);
    else
        end_process_tree(run->process);
    WaitForSingleObject(run->process.hProcess, 5000);
    *status = end_status;
    return false;
}

void release(job_process* run)
{
    if (run->job != nullptr) {
        TerminateJobObject(run->job, 1);
        CloseHandle(run->job);
    } else if (run->process.hProcess != nullptr) {
        // Its children may outlive it: their parent's pid is still its, as long as its handle is held here.
        end_process_tree(run->process);
    }
    if (run->process.hThread != nullptr)
        CloseHandle(run->process.hThread);
    if (run->process.hProcess != nullptr)
        CloseHandle(run->process.hProcess);
    std::memset(run, 0, sizeof *run);
}

void type_key(HANDLE input, WORD virtual_key, WORD scan_code, char character, DWORD control_state)
{
    INPUT_RECORD records[2];
    std::memset(records, 0, sizeof records);
    for (int i = 0; i < 2; ++i) {
        KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
        records[i].EventType = KEY_EVENT;
        key.bKeyDown = i == 0;
        key.wRepeatCount = 1;
        key.wVirtualKeyCode = virtual_key;
        key.wVirtualScanCode = scan_code;
        key.uChar.AsciiChar = character;
        key.dwControlKeyState = control_state;
    }
    DWORD written = 0;
    WriteConsoleInputA(input, records, 2, &written);
}
