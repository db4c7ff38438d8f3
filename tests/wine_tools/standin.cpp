// Test-only: a stand-in for Quorbit.exe that runs the real one (QUORBIT_REAL_EXE) with the command line it got, as
// a wrapper does, with at most one fault of its own (STANDIN_FAULT, set by the build): tests/e2e/
// test_planted_faults.py gives these to quorbit_check.exe, which must fail exactly the checks each fault touches.
//   pass     nothing of its own: everything passes through, status included
//   errors   junk on standard error before the real one runs
//   mode     the console's input mode changed at start and never put back: processed input turned off, so that
//            a user's Ctrl+C is a key and no longer an interrupt
//   verbose  a wrong /v line, but only where standard output is a console
//   hang     with no arguments, never ends and never runs the real one; with any, passes everything through
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#ifndef STANDIN_FAULT
#error "STANDIN_FAULT comes from the build (tests/wine_tools/CMakeLists.txt)"
#endif

namespace {

const std::string fault = STANDIN_FAULT;

// The command line after this program's own name, as it came: what follows the name, its separator included.
std::string arguments_given()
{
    const char* line = GetCommandLineA();
    if (*line == '"') {
        const char* end = std::strchr(line + 1, '"');
        return end != nullptr ? end + 1 : "";
    }
    while (*line != '\0' && *line != ' ' && *line != '\t')
        ++line;
    return line;
}

// The wrapper lives through Ctrl+C and Ctrl+Break, so that the status the user sees is the real one's.
BOOL WINAPI pass_through(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

void write_to(HANDLE handle, const std::string& bytes)
{
    DWORD written = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

bool output_is_console()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void change_input_mode()
{
    HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode))
        SetConsoleMode(input, mode & ENABLE_PROCESSED_INPUT ? mode & ~ENABLE_PROCESSED_INPUT : mode ^ ENABLE_WINDOW_INPUT);
    if (input != INVALID_HANDLE_VALUE)
        CloseHandle(input);
}

bool is_blank(const std::string& arguments)
{
    return arguments.find_first_not_of(" \t") == std::string::npos;
}

bool is_verbose_alone(std::string arguments)
{
    while (!arguments.empty() && (arguments[0] == ' ' || arguments[0] == '\t'))
        arguments.erase(0, 1);
    return arguments.size() >= 2 && arguments[0] == '/' && (arguments[1] == 'v' || arguments[1] == 'V') &&
           arguments.find_first_of(" \t") == std::string::npos;
}

// "64 bit" for "32 bit" and the other way round.
std::string wrong_answer(std::string text)
{
    for (std::size_t at = text.find(" bit"); at != std::string::npos && at >= 2; at = text.find(" bit", at + 4)) {
        if (text.compare(at - 2, 2, "64") == 0)
            text.replace(at - 2, 2, "32");
        else if (text.compare(at - 2, 2, "32") == 0)
            text.replace(at - 2, 2, "64");
    }
    return text;
}

// CR LF as LF.
std::string replaced_line_ends(std::string text)
{
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.erase(at, 1);
    return text;
}

}  // namespace

int main()
{
    SetConsoleCtrlHandler(pass_through, TRUE);
    char real[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("QUORBIT_REAL_EXE", real, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        write_to(GetStdHandle(STD_ERROR_HANDLE), "stand-in: QUORBIT_REAL_EXE names no Quorbit.exe\r\n");
        return 99;
    }
    const std::string arguments = arguments_given();
    // A hang that takes no processor time: only the checker's limit ends it.
    while (fault == "hang" && is_blank(arguments))
        Sleep(INFINITE);
    if (fault == "errors")
        write_to(GetStdHandle(STD_ERROR_HANDLE), "stand-in: junk on standard error\r\n");
    if (fault == "mode")
        change_input_mode();
    const bool rewrite = fault == "verbose" && output_is_console() && is_verbose_alone(arguments);

    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE reader = nullptr;
    if (rewrite) {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        if (!CreatePipe(&reader, &startup.hStdOutput, &inherit, 65536))
            return 98;
        SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    }
    // With no console of its own, neither has the real one: a console program would otherwise get a new one.
    const DWORD flags = GetConsoleCP() == 0 ? DETACHED_PROCESS : 0;
    std::string line = "\"" + std::string(real) + "\"" + arguments;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &process)) {
        write_to(GetStdHandle(STD_ERROR_HANDLE), "stand-in: could not start QUORBIT_REAL_EXE\r\n");
        return 97;
    }
    if (rewrite) {
        CloseHandle(startup.hStdOutput);
        std::string output;
        char block[4096];
        DWORD read = 0;
        while (ReadFile(reader, block, sizeof block, &read, nullptr) && read > 0)
            output.append(block, read);
        CloseHandle(reader);
        // Written as the real one writes it, through the C runtime's standard output in text mode, which adds the
        // CR before each LF again: the line differs in its answer alone, however this runtime shows 0xFE.
        const std::string text = replaced_line_ends(wrong_answer(output));
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
