// Test-only: how the Windows test tools start Quorbit.exe and talk to a console (hostile_launcher, quorbit_check).
#ifndef QUORBIT_LAUNCH_H
#define QUORBIT_LAUNCH_H

#include <windows.h>

#include <string>

// The console's input device, whatever standard input is.
HANDLE open_console_input();

// A file whose handle a child can be given as a standard handle.
HANDLE inheritable_file(const char* name, DWORD access, DWORD disposition);

// argv[first] to argv[argc - 1], each in double quotes, separated by spaces.
std::string quoted_arguments(int first, int argc, char** argv);

bool read_whole_file(const char* name, std::string* bytes);

// With no standard handles given (out null), the child shares this process's console and handles;
// otherwise in is its standard input and out its standard output and error.
bool start(std::string line, DWORD flags, HANDLE in, HANDLE out, PROCESS_INFORMATION* process);

// The three standard handles of a child, each given as it is: null and INVALID_HANDLE_VALUE included.
struct std_handles {
    HANDLE in;
    HANDLE out;
    HANDLE err;
};

// How a run is bounded, so that ending it ends everything it started (cmd.exe and the Quorbit.exe it runs,
// say): a job of its own, nested in any job this process is in (Windows 8 and later); else a job of its own
// that the process broke away into, where this process's job allows breakaway (Windows 7, and CI agents whose
// job forbids nesting but not breakaway); else no job at all, and the process tree is ended by hand.
enum class bounding { automatic, nested_job, breakaway, process_tree };

// automatic tries the three in that order and keeps to the first that works; any other value forces that way.
void set_bounding(bounding how);
// The way each run has been bounded so far, in words ("a job of its own, nested in this process's job", ...);
// "" before the first run.
std::string bounding_used();

struct job_process {
    HANDLE job;  // null when the run is bounded by ending its process tree
    PROCESS_INFORMATION process;
    ULONGLONG started_ms;  // GetTickCount64() just before it was created
    bounding how;
};

// Starts line, bounded as set_bounding says. handles null: the child gets this process's standard handles (or,
// with CREATE_NEW_CONSOLE, those of its new console). startup, when given, supplies the rest of STARTUPINFOA;
// folder, when given, is the child's working folder. On failure, *why says what failed.
bool start_in_job(std::string line, DWORD flags, const std_handles* handles, const STARTUPINFOA* startup,
                  const char* folder, job_process* run, std::string* why = nullptr);

// Waits up to limit_ms for the process to end and takes its status. When it has not ended by then, the run is
// ended with all it started (the status then being end_status) and the answer is false.
bool wait_or_end(job_process* run, DWORD limit_ms, DWORD end_status, DWORD* status);

// Ends whatever is left of the run and lets go of its handles.
void release(job_process* run);

// A key pressed and let go, as the console's own keyboard would queue it.
void type_key(HANDLE input, WORD virtual_key, WORD scan_code, char character, DWORD control_state);

#endif
