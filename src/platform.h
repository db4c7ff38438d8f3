// The one seam between Quorbit and the system: each function stands for one kernel32 or runtime call.
#ifndef QUORBIT_PLATFORM_H
#define QUORBIT_PLATFORM_H

#include <cstdarg>
#include <cstdint>

namespace sys {

typedef void* handle;
typedef void* module;
typedef void (*procedure)();

// Windows' INVALID_HANDLE_VALUE, (HANDLE)-1.
inline handle invalid_handle() { return reinterpret_cast<handle>(static_cast<std::intptr_t>(-1)); }

const std::uint32_t generic_read = 0x80000000u;
const std::uint32_t generic_write = 0x40000000u;

struct coord {
    std::int16_t x;
    std::int16_t y;
};

struct small_rect {
    std::int16_t left;
    std::int16_t top;
    std::int16_t right;
    std::int16_t bottom;
};

// Laid out as CONSOLE_SCREEN_BUFFER_INFO.
struct screen_buffer_info {
    coord size;
    coord cursor_position;
    std::uint16_t attributes;
    small_rect window;
    coord maximum_window_size;
};

const std::uint16_t key_event = 1;
const std::uint16_t mouse_event = 2;
const std::uint16_t window_buffer_size_event = 4;
const std::uint16_t menu_event = 8;
const std::uint16_t focus_event = 16;

// Laid out as KEY_EVENT_RECORD; ascii_char is the byte that the ANSI input calls deliver.
struct key_event_record {
    std::int32_t key_down;
    std::uint16_t repeat_count;
    std::uint16_t virtual_key_code;
    std::uint16_t virtual_scan_code;
    union {
        std::uint16_t unicode_char;
        char ascii_char;
    } character;
    std::uint32_t control_key_state;
};

// Laid out as INPUT_RECORD; the other event kinds share the 16 bytes of the key event.
struct input_record {
    std::uint16_t event_type;
    key_event_record key;
};

// kernel32: the console screen buffer behind standard output.
handle get_std_output();
bool get_console_screen_buffer_info(handle console, screen_buffer_info* info);
bool fill_console_output_character(handle console, char character, std::uint32_t count, coord start,
                                   std::uint32_t* written);
bool fill_console_output_attribute(handle console, std::uint16_t attribute, std::uint32_t count, coord start,
                                   std::uint32_t* written);
bool set_console_cursor_position(handle console, coord position);
bool set_console_text_attribute(handle console, std::uint16_t attribute);

// kernel32: the console devices, opened by name ("CONOUT$", "CONIN$").
handle create_file(const char* name, std::uint32_t access);
bool close_handle(handle object);
bool write_console(handle console, const char* bytes, std::uint32_t count, std::uint32_t* written);
bool get_number_of_console_input_events(handle console, std::uint32_t* count);
bool peek_console_input(handle console, input_record* records, std::uint32_t room, std::uint32_t* read);
bool read_console_input(handle console, input_record* records, std::uint32_t room, std::uint32_t* read);
bool get_console_mode(handle console, std::uint32_t* mode);
bool set_console_mode(handle console, std::uint32_t mode);
// WaitForSingleObject: true when the object is signaled within the milliseconds given.
bool wait_for_object(handle object, std::uint32_t milliseconds);
void sleep(std::uint32_t milliseconds);

// kernel32: Ctrl+C, Ctrl+Break and the like reach a handler on a thread of the system's own. The
// handler answers false to let the system's own handling go on, which ends the process on Ctrl+C,
// Ctrl+Break and close, but not on logoff or shutdown in a service's console process.
const std::uint32_t ctrl_c_event = 0;
const std::uint32_t ctrl_break_event = 1;
const std::uint32_t ctrl_close_event = 2;
const std::uint32_t ctrl_logoff_event = 5;
const std::uint32_t ctrl_shutdown_event = 6;
typedef bool (*control_handler)(std::uint32_t event);
bool set_console_ctrl_handler(control_handler handler, bool add);

// kernel32: modules and the process.
module load_library(const char* name);
procedure get_proc_address(module library, const char* name);
handle get_current_process();
bool free_library(module library);
// Calls a procedure found as "IsWow64Process" with the signature that Windows gives it.
bool call_is_wow64_process(procedure is_wow64_process, handle process, std::int32_t* flag);

// The runtime: formatted output to standard output (text mode) and process exit.
void print(const char* format, ...);
[[noreturn]] void exit_process(int status);

}  // namespace sys

#endif
