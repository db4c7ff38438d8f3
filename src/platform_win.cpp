// Binds the platform seam to the real kernel32 and the C runtime.
#include "platform.h"

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

// Binds each sys declaration to its kernel32 or C runtime counterpart. The static asserts check
// that the sys structs share the Windows layouts, which is what allows the screen buffer info and
// input records to be passed to the API by reinterpret_cast. The wrappers turn BOOL results into
// bool and copy DWORD outputs into the caller's uint32 values. The console control handler passes
// through a single file-scope pointer, set by set_console_ctrl_handler and read by
// on_console_control on the system's own thread.
static_assert(sizeof(sys::screen_buffer_info) == sizeof(CONSOLE_SCREEN_BUFFER_INFO), "layout");
static_assert(offsetof(sys::screen_buffer_info, window) == offsetof(CONSOLE_SCREEN_BUFFER_INFO, srWindow), "layout");
static_assert(sizeof(sys::input_record) == sizeof(INPUT_RECORD), "layout");
static_assert(offsetof(sys::input_record, key) == offsetof(INPUT_RECORD, Event), "layout");
static_assert(offsetof(sys::key_event_record, control_key_state) == offsetof(KEY_EVENT_RECORD, dwControlKeyState),
              "layout");
static_assert(sys::ctrl_c_event == CTRL_C_EVENT && sys::ctrl_break_event == CTRL_BREAK_EVENT, "control events");
static_assert(sys::ctrl_close_event == CTRL_CLOSE_EVENT && sys::ctrl_logoff_event == CTRL_LOGOFF_EVENT &&
                  sys::ctrl_shutdown_event == CTRL_SHUTDOWN_EVENT,
              "control events");
// The key table reads ascii_char through this union, so the union must sit exactly where uChar
// does.
static_assert(offsetof(sys::key_event_record, character) == offsetof(KEY_EVENT_RECORD, uChar), "layout");

namespace {

// SetConsoleCtrlHandler wants a WINAPI function; this one hands the event on to the tool's handler.
sys::control_handler tool_control_handler = nullptr;

// With no tool handler stored this answers FALSE, so the system's own handling goes on, which ends
// the process on Ctrl+C.
BOOL WINAPI on_console_control(DWORD event)
{
    return tool_control_handler != nullptr && tool_control_handler(event) ? TRUE : FALSE;
}

// Copied field by field because COORD is passed by value to the fill and cursor calls.
COORD to_coord(sys::coord cell)
{
    COORD result;
    result.X = cell.x;
    result.Y = cell.y;
    return result;
}

}  // namespace

namespace sys {

handle get_std_output()
{
    return GetStdHandle(STD_OUTPUT_HANDLE);
}

bool get_console_screen_buffer_info(handle console, screen_buffer_info* info)
{
    return GetConsoleScreenBufferInfo(console, reinterpret_cast<CONSOLE_SCREEN_BUFFER_INFO*>(info)) != 0;
}

bool fill_console_output_character(handle console, char character, std::uint32_t count, coord start,
                                   std::uint32_t* written)
{
    // Starting at 0 gives *written a defined value even when the call fails.
    DWORD done = 0;
    const BOOL ok = FillConsoleOutputCharacterA(console, character, count, to_coord(start), &done);
    *written = done;
    return ok != 0;
}

bool fill_console_output_attribute(handle console, std::uint16_t attribute, std::uint32_t count, coord start,
                                   std::uint32_t* written)
{
    DWORD done = 0;
    const BOOL ok = FillConsoleOutputAttribute(console, attribute, count, to_coord(start), &done);
    *written = done;
    return ok != 0;
}

bool set_console_cursor_position(handle console, coord position)
{
    return SetConsoleCursorPosition(console, to_coord(position)) != 0;
}

bool set_console_text_attribute(handle console, std::uint16_t attribute)
{
    return SetConsoleTextAttribute(console, attribute) != 0;
}

handle create_file(const char* name, std::uint32_t access)
{
    // OPEN_EXISTING with shared read and write opens an existing device such as "CONOUT$" while
    // other handles to the console stay usable. On failure CreateFileA returns
    // INVALID_HANDLE_VALUE, which is invalid_handle(), not null.
    return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool close_handle(handle object)
{
    return CloseHandle(object) != 0;
}

bool write_console(handle console, const char* bytes, std::uint32_t count, std::uint32_t* written)
{
    DWORD done = 0;
    const BOOL ok = WriteConsoleA(console, bytes, count, &done, nullptr);
    *written = done;
    return ok != 0;
}

bool get_number_of_console_input_events(handle console, std::uint32_t* count)
{
    DWORD events = 0;
    const BOOL ok = GetNumberOfConsoleInputEvents(console, &events);
    *count = events;
    return ok != 0;
}

bool peek_console_input(handle console, input_record* records, std::uint32_t room, std::uint32_t* read)
{
    DWORD done = 0;
    // The peek leaves the records in the queue, and the ANSI variant fills the byte that
    // ascii_char reads.
    const BOOL ok = PeekConsoleInputA(console, reinterpret_cast<INPUT_RECORD*>(records), room, &done);
    *read = done;
    return ok != 0;
}

bool read_console_input(handle console, input_record* records, std::uint32_t room, std::uint32_t* read)
{
    DWORD done = 0;
    const BOOL ok = ReadConsoleInputA(console, reinterpret_cast<INPUT_RECORD*>(records), room, &done);
    *read = done;
    return ok != 0;
}

bool get_console_mode(handle console, std::uint32_t* mode)
{
    DWORD value = 0;
    const BOOL ok = GetConsoleMode(console, &value);
    *mode = value;
    return ok != 0;
}

bool set_console_mode(handle console, std::uint32_t mode)
{
    return SetConsoleMode(console, mode) != 0;
}

bool wait_for_object(handle object, std::uint32_t milliseconds)
{
    // A timeout and a failed wait both come back as false.
    return WaitForSingleObject(object, milliseconds) == WAIT_OBJECT_0;
}

void sleep(std::uint32_t milliseconds)
{
    Sleep(milliseconds);
}

bool set_console_ctrl_handler(control_handler handler, bool add)
{
    // The pointer is stored before registering, so an event that arrives at once finds it. On
    // removal it is cleared first, so a late event falls back to FALSE.
    tool_control_handler = add ? handler : nullptr;
    return SetConsoleCtrlHandler(on_console_control, add ? TRUE : FALSE) != 0;
}

module load_library(const char* name)
{
    return LoadLibraryA(name);
}

procedure get_proc_address(module library, const char* name)
{
    // The FARPROC is kept untyped and must be cast back to its true signature before it is called,
    // as call_is_wow64_process does.
    return reinterpret_cast<procedure>(GetProcAddress(static_cast<HMODULE>(library), name));
}

handle get_current_process()
{
    return GetCurrentProcess();
}

bool free_library(module library)
{
    return FreeLibrary(static_cast<HMODULE>(library)) != 0;
}

bool call_is_wow64_process(procedure is_wow64_process, handle process, std::int32_t* flag)
{
    // WINAPI is needed here: on 32-bit x86, calling through the wrong calling convention would
    // unbalance the stack.
    typedef BOOL(WINAPI * is_wow64_process_fn)(HANDLE, PBOOL);
    BOOL value = FALSE;
    const BOOL ok = reinterpret_cast<is_wow64_process_fn>(is_wow64_process)(process, &value);
    // On failure *flag is left untouched, so wow64_probe keeps its initial 0.
    if (ok)
        *flag = value;
    return ok != 0;
}

void print(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    // Standard output is in text mode, so each "\n" reaches the console as CR LF.
    std::vprintf(format, arguments);
    va_end(arguments);
}

void exit_process(int status)
{
    // std::exit runs atexit handlers and flushes stdio, so text printed just before the exit still
    // appears.
    std::exit(status);
}

}  // namespace sys
