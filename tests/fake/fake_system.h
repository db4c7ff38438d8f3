// An in-memory Windows for the host tests: a module table, a console screen and keyboard, and stdout.
#ifndef QUORBIT_FAKE_SYSTEM_H
#define QUORBIT_FAKE_SYSTEM_H

#include "platform.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

// Quorbit's main, renamed for the host build.
int quorbit_main(int argc, char* argv[]);

namespace fake {

// Thrown by the fake process exit, so a test can see the status.
struct exited {
    int status;
};

// Thrown when the program waits for input that the test never provides, or runs away: clears the
// screen, writes or polls far more than any run of the tool could (a loop that never waits).
struct hung : std::runtime_error {
    explicit hung(const std::string& what_happened, bool ran_away = false)
        : std::runtime_error("the program hung: " + what_happened), where(what_happened), runaway(ran_away)
    {
    }
    std::string where;
    bool runaway;
};

// The status that Windows gives a process that Ctrl+C or Ctrl+Break ended (STATUS_CONTROL_C_EXIT).
const int status_control_c_exit = static_cast<int>(0xC000013Au);

enum class stdout_kind { console, file, none };

struct cell {
    char character;
    std::uint16_t attribute;
};

// Something the user or the system does while the program waits: optionally resize the window,
// then type, then optionally raise a control event (control_event: sys::ctrl_c_event and the like).
struct user_action {
    std::vector<sys::input_record> records;
    int resize_window_rows;
    std::uint32_t after_ms;
    int control_event = -1;
};

// A control event that the system raises on a thread of its own while the program goes on, as
// Windows does. When the program enters its seam call number at_call (counted from 1; calls made
// from inside another call, such as a handler's, do not count), the handlers run on another thread,
// and the program waits at that call until they are done or one of them waits itself (sys::sleep).
// From then on each sleep of the program lets that thread take one more step (finish, or wait once
// more), and does not count as idle: calls, not the clock, tell a slow machine from a hang. If no
// handler takes an event that ends the process (ends_the_process), the process ends once the
// program has made calls_until_exit more calls: the time the system takes to end it, in which the
// program still runs.
struct control_on_thread {
    int event = -1;
    long at_call = 0;
    int calls_until_exit = 0;
};

// A control event as it reached the process.
struct control_raised {
    std::uint32_t event;
    bool as_key;           // Ctrl+C while the input mode lacks processed input: a key, no handler ran
    std::size_t handlers;  // how many handlers were registered when it came
    bool taken;            // whether one of them answered true
};

// A SetConsoleTextAttribute or SetConsoleMode call, on any handle, that worked or not.
struct state_change {
    bool by_handler;  // made from inside a control handler, on the system's thread or not
    long at_call;     // the program's seam calls by then: for its own changes, the call's number
    bool is_mode;     // SetConsoleMode, else SetConsoleTextAttribute
    std::uint32_t value;
    bool took;        // on the screen buffer or the console input: it changed the console
};

// The program's calls on the input queue, by kind.
enum class input_call { count, peek, read };

// Another program that reads the same console, or a flush of its input: right after the program's
// call number `nth` (counted from 1) of the kind `after` returns, `records` records leave the head of
// the queue (all of them when fewer are queued). With nth 0 it never comes.
struct input_taken_away {
    input_call after = input_call::peek;
    int nth = 0;
    std::size_t records = 0;
};

struct machine {
    // Modules: what kernel32 offers the probe.
    bool kernel32_loads = true;
    bool exports_is_wow64_process = true;
    bool is_wow64_process_succeeds = true;
    std::int32_t wow64_flag = 1;
    int libraries_loaded = 0;  // handles handed out and not yet freed
    std::vector<std::string> calls;

    // Standard output.
    stdout_kind stdout_is = stdout_kind::console;
    std::string stdout_file;  // bytes that reached a redirected standard output
    std::string stdout_sent;  // every byte sent to standard output, whether a file, the console or none

    // The console screen buffer.
    int width = 80;
    int height = 25;
    std::vector<cell> cells;
    int cursor_x = 0;
    int cursor_y = 0;
    std::uint16_t attribute = 0x07;
    std::vector<std::uint16_t> attributes_set;  // every SetConsoleTextAttribute, on any handle, that worked or not
    int window_top = 0;
    int window_rows = 25;
    // For fuzzers: when not empty, each screen-buffer query first takes the next of these as the
    // window's height, round and round, whatever the buffer could hold (0 and below included).
    std::vector<int> window_rows_cycle;
    std::size_t window_rows_next = 0;

    // The console devices.
    bool conout_opens = true;
    bool conin_opens = true;
    int conout_opens_tried = 0;
    int conin_opens_tried = 0;
    int handles_closed = 0;
    bool write_console_fails_after = false;
    int write_console_budget = 0;  // with write_console_fails_after: bytes that still succeed
    std::string console_bytes;     // every byte that went through WriteConsoleA

    // The keyboard.
    std::deque<sys::input_record> input;
    // Wine's console run straight in a terminal: what the user types stays in the terminal, unread,
    // until a program reads or waits on the console input; from then on it reaches the queue.
    bool reads_keyboard_once_asked = false;
    bool keyboard_asked = false;
    std::deque<sys::input_record> typed_unread;
    int input_waits = 0;  // WaitForSingleObject calls on the console input
    std::deque<user_action> script;
    bool count_fails = false;
    bool peek_fails = false;
    bool read_fails = false;
    int read_fails_at = 0;              // only that ReadConsoleInput (counted from 1) fails; 0: none
    bool read_returns_nothing = false;  // ReadConsoleInput succeeds with no record
    std::uint32_t peek_hands_over_at_most = 0;  // a console that copies fewer records than asked; 0: as asked
    input_taken_away taken_away;
    std::vector<sys::input_record> records_taken_away;  // what the other reader took
    // The program's calls on the console input so far, by kind (index: input_call), and as they
    // stood when each user action was delivered.
    std::array<int, 3> input_calls_made{};
    std::vector<std::array<int, 3>> input_calls_at_actions;
    bool get_mode_fails = false;
    std::uint32_t input_mode = 0x1F7;
    std::vector<std::uint32_t> modes_set;  // every SetConsoleMode, on any handle, that worked or not
    std::vector<sys::control_handler> control_handlers;  // SetConsoleCtrlHandler's list, oldest first
    control_on_thread threaded_control;
    std::vector<control_raised> controls_raised;  // scripted and threaded, in order
    long seam_calls = 0;                      // the program's own seam calls so far
    std::vector<state_change> state_changes;  // the program's and the handlers', in the console's order
    int calls_until_exit_left = -1;           // counting down once the system has begun to end the process
    bool ended_by_system = false;             // the process ended by an event, not by the program's own exit
    // How long the fake waits for the handlers' first step (it finishes or calls sys::sleep) before
    // it calls the run hung: a handler that waits by other means than sys::sleep. Only a backstop, as
    // long as the one for later steps: a loaded machine may leave the handlers' thread unscheduled
    // for seconds, which is no hang. Tests of the fake itself set it short.
    std::chrono::milliseconds handler_step_limit{20000};
    // Later steps are bounded by calls (most_sleeps_for_handlers); this wall-clock backstop, below
    // the unit tests' 60 s per test, only ends a handler that deadlocks without calling anything.
    std::chrono::milliseconds handler_deadlock_limit{20000};
    bool ctrl_handler_fails = false;  // SetConsoleCtrlHandler fails to add a handler

    std::vector<std::uint32_t> mode_seen_by_read;  // the input mode at each ReadConsoleInput
    std::vector<std::vector<sys::input_record>> records_read;  // what each of them handed out (none yet while it waits)
    sys::input_record last_record_read{};           // the last record that ReadConsoleInput handed out
    std::vector<std::size_t> console_bytes_at_read;  // how much WriteConsoleA had written by then
    std::uint32_t largest_peek_room = 0;             // the most records one PeekConsoleInput was given room for
    std::vector<std::vector<std::string>> snapshots;  // buffer rows 0 to the cursor's, at each user action
    std::uint64_t clock_ms = 0;
    int sleeps = 0;
    std::vector<std::uint32_t> sleep_lengths;
    int idle_sleeps = 0;
    int idle_sleeps_before_hung = 10000;  // Sleeps with nothing left to deliver before fake::hung
    int sleeps_for_handlers = 0;          // Sleeps while the handlers' thread ran: not idle

    // What the program did since it last took input or was handed a user action: a key moves the
    // pager by a page or a pass at most, so far more than that means a loop that never waits.
    int clears_since_input = 0;  // FillConsoleOutputCharacter calls, one per console_clear
    int empty_reads_since_input = 0;  // ReadConsoleInput calls that handed out no record
    std::size_t bytes_since_input = 0;  // to standard output and the console device
    int sleeps_since_input = 0;
};

const int most_clears_since_input = 100;
const std::size_t most_bytes_since_input = 256u << 10;
const int most_sleeps_since_input = 100000;
const int most_sleeps_for_handlers = 10000;
// Each read that hands out no record ends a look or a read_key; more of them in a row than a fuzz
// input has bytes are a loop that reads on without end.
const int most_empty_reads_since_input = 10000;

extern machine the;

// A new process on a new console: width x height buffer, window_rows visible, cursor at home.
void reset(int width = 80, int height = 25, int window_rows = 25);

// Runs Quorbit's main with the arguments (program name added), catching the exit.
int run(const std::vector<std::string>& arguments);

// Screen reading, 0-based buffer rows; text has trailing spaces removed.
std::string row_text(int row);
std::string row_raw(int row);
std::uint16_t attribute_at(int x, int y);
std::vector<std::string> window_text();  // the visible rows, trimmed

// Text as the console would show it, written at the cursor in the current attribute.
void console_write(const char* bytes, std::size_t count);

// Input records.
sys::input_record key_down(std::uint16_t virtual_key, std::uint16_t scan, char character,
                           std::uint32_t control_state = 0);
sys::input_record key_up(const sys::input_record& down);
sys::input_record other_event(std::uint16_t type);

enum class key { escape, home, up, page_up, end, down, page_down, space, enter, letter_a, f1 };
// Down and up records of a key of the dedicated navigation block (enhanced) or a plain key.
std::vector<sys::input_record> press(key which, std::uint32_t modifiers = 0);
// The same records with the virtual-key code alone, as some pseudoconsoles, remote tools and
// injected keys give them: scan code 0 and no enhanced-key flag.
std::vector<sys::input_record> without_scan_code(std::vector<sys::input_record> records);
// The same records with character 0, as Wine's pseudoconsole queues ESC.
std::vector<sys::input_record> without_character(std::vector<sys::input_record> records);
// Mouse moves, as pile up while a prompt waits, then the records given.
std::vector<sys::input_record> mouse_moves(std::size_t count, const std::vector<sys::input_record>& then = {});

// Queue user actions, each delivered when the program next waits. While the input mode has
// ENABLE_VIRTUAL_TERMINAL_INPUT (0x0200) when they arrive, key presses are queued as the text a
// terminal sends for them (Page Down "ESC [ 6 ~", Home "ESC [ H", ESC as ESC), as Windows' console
// queues them, each character a press and a release with virtual-key and scan code 0.
void then_press(key which, std::uint32_t modifiers = 0);
void then_type(const std::vector<sys::input_record>& records);
void then_resize(int window_rows);
// A control event (sys::ctrl_c_event, sys::ctrl_break_event, sys::ctrl_close_event, ...). As on
// Windows, Ctrl+C is a key (character 3) while the input mode lacks ENABLE_PROCESSED_INPUT, and a
// control event otherwise; the handlers run newest first until one answers true, and if none does
// and the event ends the process, it ends with status_control_c_exit.
void then_control(std::uint32_t event);

// Whether an event that no handler takes ends the process. Windows ends a process on Ctrl+C,
// Ctrl+Break and the closing of its console, but leaves a service's console process running at a
// user's logoff and at shutdown. The fake is such a process, so a tool that takes logoff or shutdown
// for its end is seen to hang; numbers Windows never sends end nothing either.
bool ends_the_process(std::uint32_t event);

}  // namespace fake

#endif
