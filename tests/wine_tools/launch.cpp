// Test-only: starting Quorbit.exe the ways the Windows test tools need, and typing into a console.
#include "launch.h"

#include <cstdio>
#include <cstring>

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

bool start_in_job(std::string line, DWORD flags, const std_handles* handles, const STARTUPINFOA* startup,
                  const char* folder, job_process* run)
{
    std::memset(run, 0, sizeof *run);
    run->job = CreateJobObjectA(nullptr, nullptr);
    if (run->job == nullptr)
        return false;
    // Should this process die, the job's last handle goes with it, and so does all that it started.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    std::memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(run->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    // Under Wine most of a process's start-up happens inside CreateProcess, so the clock starts before it.
    run->started_ms = GetTickCount64();
    // Suspended until it is in the job, so that nothing it starts can escape the job.
    if (!create(line, flags | CREATE_SUSPENDED, handles != nullptr, handles, startup, folder, &run->process)) {
        CloseHandle(run->job);
        run->job = nullptr;
        return false;
    }
    if (!AssignProcessToJobObject(run->job, run->process.hProcess)) {
        TerminateProcess(run->process.hProcess, 1);
        release(run);
        return false;
    }
    ResumeThread(run->process.hThread);
    return true;
}

bool wait_or_end(job_process* run, DWORD limit_ms, DWORD end_status, DWORD* status)
{
    if (WaitForSingleObject(run->process.hProcess, limit_ms) == WAIT_OBJECT_0) {
        GetExitCodeProcess(run->process.hProcess, status);
        return true;
    }
    TerminateJobObject(run->job, end_status);
    WaitForSingleObject(run->process.hProcess, 5000);
    *status = end_status;
    return false;
}

void release(job_process* run)
{
    if (run->job != nullptr) {
        TerminateJobObject(run->job, 1);
        CloseHandle(run->job);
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
