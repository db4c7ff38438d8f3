// The fake platform: binds the seam to an in-memory machine that the host tests set up and inspect.
#include "fake_system.h"

#include "console.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace fake {

machine the;

namespace {

sys::handle handle_of(std::intptr_t value)
{
    return reinterpret_cast<sys::handle>(value);
}

const sys::handle screen_handle = handle_of(0x100);
const sys::handle file_handle = handle_of(0x200);
const sys::handle conout_handle = handle_of(0x300);
const sys::handle conin_handle = handle_of(0x400);
const sys::handle current_process_handle = handle_of(-1);
sys::module const kernel32_module = reinterpret_cast<sys::module>(static_cast<std::intptr_t>(0x7000));

void is_wow64_process_marker() {}

bool is_screen(sys::handle h)
{
    return h == conout_handle || (h == screen_handle && the.stdout_is == stdout_kind::console);
}

cell& cell_at(int x, int y)
{
    return the.cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(the.width) + static_cast<std::size_t>(x)];
}

// The console scrolls its window so that the cursor stays in view.
void keep_cursor_in_window()
{
    if (the.cursor_y < the.window_top)
        the.window_top = the.cursor_y;
    if (the.cursor_y >= the.window_top + the.window_rows)
        the.window_top = the.cursor_y - the.window_rows + 1;
    the.window_top = std::max(0, std::min(the.window_top, the.height - the.window_rows));
}

void new_line()
{
    the.cursor_x = 0;
    if (the.cursor_y + 1 < the.height) {
        ++the.cursor_y;
        return;
    }
    // At the bottom of the buffer the whole buffer scrolls up by a row.
    std::rotate(the.cells.begin(), the.cells.begin() + the.width, the.cells.end());
    for (int x = 0; x < the.width; ++x)
        cell_at(x, the.height - 1) = cell{' ', the.attribute};
}

std::vector<std::string> rows_to_cursor();

void input_taken()
{
    the.clears_since_input = 0;
    the.bytes_since_input = 0;
    the.sleeps_since_input = 0;
    the.empty_reads_since_input = 0;
}

// The other reader, or the flush, right after the program's call that the test chose.
// Counts the program's call on the console input, and answers its number among those of its kind.
int input_call_made(input_call kind)
{
    return ++the.input_calls_made[static_cast<std::size_t>(kind)];
}

void after_input_call(input_call kind, int made)
{
    if (the.taken_away.after != kind || the.taken_away.nth != made)
        return;
    for (std::size_t i = 0; i < the.taken_away.records && !the.input.empty(); ++i) {
        the.records_taken_away.push_back(the.input.front());
        the.input.pop_front();
    }
}

const std::uint32_t enable_processed_input = 0x0001;
const std::uint32_t enable_virtual_terminal_input = 0x0200;

// What a terminal sends for a key that delivers no character, as the console's virtual-terminal
// input writes it: ESC [, the key's number and its final character, or ESC O and the final for F1
// to F4; with Shift, Alt or Ctrl, ESC [, the number (1 when there is none), ";", 1 + 1 for Shift,
// + 2 for Alt, + 4 for Ctrl, and the final. Keys not listed give no text.
std::string terminal_text_of_key(const sys::key_event_record& key)
{
    struct terminal_key {
        std::uint16_t virtual_key;
        const char* introducer;
        const char* number;
        char final;
    };
    static const terminal_key keys[] = {
        {0x21, "[", "5", '~'},  {0x22, "[", "6", '~'},  {0x23, "[", "", 'F'},   {0x24, "[", "", 'H'},
        {0x25, "[", "", 'D'},   {0x26, "[", "", 'A'},   {0x27, "[", "", 'C'},   {0x28, "[", "", 'B'},
        {0x2D, "[", "2", '~'},  {0x2E, "[", "3", '~'},  {0x70, "O", "", 'P'},   {0x71, "O", "", 'Q'},
        {0x72, "O", "", 'R'},   {0x73, "O", "", 'S'},   {0x74, "[", "15", '~'}, {0x75, "[", "17", '~'},
        {0x76, "[", "18", '~'}, {0x77, "[", "19", '~'}, {0x78, "[", "20", '~'}, {0x79, "[", "21", '~'},
        {0x7A, "[", "23", '~'}, {0x7B, "[", "24", '~'},
    };
    const std::uint32_t state = key.control_key_state;
    const int modifiers = ((state & 0x0010) != 0 ? 1 : 0) + ((state & 0x0003) != 0 ? 2 : 0) +
                          ((state & 0x000C) != 0 ? 4 : 0);
    for (const terminal_key& k : keys) {
        if (k.virtual_key != key.virtual_key_code)
            continue;
        if (modifiers == 0)
            return std::string("\x1b") + k.introducer + k.number + k.final;
        return std::string("\x1b[") + (k.number[0] != '\0' ? k.number : "1") + ";" + std::to_string(1 + modifiers) +
               k.final;
    }
    return "";
}

// A record as it reaches the input queue. With virtual-terminal input in the mode at the time it
// arrives, a key press is queued as the text a terminal sends for it, each character a press and
// a release with no virtual-key or scan code, as Windows' console does; the key's own release
// gives nothing. Other events, and everything while the mode lacks it, are queued as they come.
void queue_input(const sys::input_record& record)
{
    if (the.reads_keyboard_once_asked && !the.keyboard_asked) {
        the.typed_unread.push_back(record);
        return;
    }
    if ((the.input_mode & enable_virtual_terminal_input) == 0 || record.event_type != sys::key_event) {
        the.input.push_back(record);
        return;
    }
    if (record.key.key_down == 0)
        return;
    const char character = record.key.character.ascii_char;
    for (char c : character != 0 ? std::string(1, character) : terminal_text_of_key(record.key)) {
        const sys::input_record down = key_down(0, 0, c);
        the.input.push_back(down);
        the.input.push_back(key_up(down));
    }
}

// A console that reads its keyboard only once asked starts reading it: what was typed meanwhile
// reaches the queue.
void keyboard_asked()
{
    if (the.keyboard_asked)
        return;
    the.keyboard_asked = true;
    std::deque<sys::input_record> typed;
    typed.swap(the.typed_unread);
    for (const sys::input_record& record : typed)
        queue_input(record);
}

// As on Windows, Ctrl+C is a key (character 3) while the input mode lacks processed input; then it
// is queued as one, and no handler runs.
bool typed_as_a_key(std::uint32_t event)
{
    if (event != sys::ctrl_c_event || (the.input_mode & enable_processed_input) != 0)
        return false;
    const sys::input_record down = key_down(0x43, 46, 3, 0x0008);
    queue_input(down);
    queue_input(key_up(down));
    the.controls_raised.push_back(control_raised{event, true, 0, false});
    return true;
}

// The machine is shared with the thread that runs control handlers; every seam call holds this.
std::recursive_mutex machine_lock;
std::thread::id program_thread;
bool program_running = false;  // inside fake::run: only the program's own calls count
thread_local int call_depth = 0;
thread_local bool in_handlers = false;  // what the seam calls now are a control handler's

bool on_program_thread()
{
    return std::this_thread::get_id() == program_thread;
}

[[noreturn]] void system_ends_the_process()
{
    the.ended_by_system = true;
    throw exited{status_control_c_exit};
}

// The handlers newest first until one answers true, as the system calls them; what they do is
// theirs, even when it throws (a fake exit or hang on the program's thread).
bool run_handlers(const std::vector<sys::control_handler>& handlers, std::uint32_t event)
{
    struct handlers_running {
        handlers_running() { in_handlers = true; }
        ~handlers_running() { in_handlers = false; }
    } running;
    bool taken = false;
    for (auto handler = handlers.rbegin(); handler != handlers.rend() && !taken; ++handler)
        taken = (*handler)(event);
    return taken;
}

// A scripted event, raised on the program's thread inside the call that delivers it.
void raise_control_event(std::uint32_t event)
{
    const std::size_t raised = the.controls_raised.size();
    the.controls_raised.push_back(control_raised{event, false, the.control_handlers.size(), false});
    const std::vector<sys::control_handler> handlers = the.control_handlers;
    const bool taken = run_handlers(handlers, event);
    the.controls_raised[raised].taken = taken;
    if (!taken && ends_the_process(event))
        system_ends_the_process();
}

// --- Control events on the system's own thread ----------------------------------------------------

std::thread system_thread;
std::mutex system_lock;
std::condition_variable system_changed;
bool system_done = false;
long system_sleeps = 0;  // the handlers' sys::sleep calls: each one a wait for the program

void run_handlers_on_system_thread(std::uint32_t event)
{
    std::vector<sys::control_handler> handlers;
    std::size_t raised = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(machine_lock);
        handlers = the.control_handlers;
        raised = the.controls_raised.size();
        the.controls_raised.push_back(control_raised{event, false, handlers.size(), false});
    }
    const bool taken = run_handlers(handlers, event);
    {
        std::lock_guard<std::recursive_mutex> hold(machine_lock);
        the.controls_raised[raised].taken = taken;
        if (!taken && ends_the_process(event))
            the.calls_until_exit_left = the.threaded_control.calls_until_exit;
    }
    std::lock_guard<std::mutex> hold(system_lock);
    system_done = true;
    system_changed.notify_all();
}

enum class handlers_wait { finished, stepped, no_step };

long handler_sleeps_so_far()
{
    std::lock_guard<std::mutex> hold(system_lock);
    return system_sleeps;
}

// Waits until the handlers' thread has finished or has made more than `sleeps` sys::sleep calls in
// all. Each step may take up to `limit` of wall clock; one that takes longer, a wait with no call
// at all, ends the wait as no_step.
handlers_wait wait_for_handlers(long sleeps, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> wait(system_lock);
    while (!system_done && system_sleeps <= sleeps) {
        const long seen = system_sleeps;
        if (!system_changed.wait_for(wait, limit, [&] { return system_done || system_sleeps != seen; }))
            return handlers_wait::no_step;
    }
    return system_done ? handlers_wait::finished : handlers_wait::stepped;
}

std::string limit_text(std::chrono::milliseconds limit)
{
    return std::to_string(limit.count()) + " ms";
}

// Called by the program thread at the entry of the chosen call, holding no lock of the machine's.
// The handlers' first step must come within the step limit: a handler that waits by other means
// than sys::sleep is found here at once.
void raise_on_system_thread()
{
    const std::uint32_t event = static_cast<std::uint32_t>(the.threaded_control.event);
    {
        std::lock_guard<std::recursive_mutex> hold(machine_lock);
        if (typed_as_a_key(event))
            return;
    }
    system_done = false;
    system_sleeps = 0;
    system_thread = std::thread(run_handlers_on_system_thread, event);
    if (wait_for_handlers(0, the.handler_step_limit) == handlers_wait::no_step)
        throw hung("a control handler neither finished nor waited (sys::sleep) within " +
                   limit_text(the.handler_step_limit) + " of its event: does it wait by other means?");
}

// A handler's sys::sleep: a wait for the program, which takes a step meanwhile.
void handler_sleeps()
{
    {
        std::lock_guard<std::mutex> hold(system_lock);
        ++system_sleeps;
        system_changed.notify_all();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Called by the program's sleep, holding no lock of the machine's: while the handlers' thread
// runs, the sleep lasts until it has taken its next step, however slowly the machine runs it.
// Such sleeps are counted (most_sleeps_for_handlers), so calls, not the clock, bound them; only a
// handler that goes quiet for handler_deadlock_limit, calling nothing, ends the run by the clock.
// True when the handlers ran during this sleep.
bool let_handlers_step()
{
    long sleeps_before = 0;
    {
        std::lock_guard<std::mutex> hold(system_lock);
        if (!system_thread.joinable() || system_done)
            return false;
        sleeps_before = system_sleeps;
    }
    if (wait_for_handlers(sleeps_before, the.handler_deadlock_limit) == handlers_wait::no_step)
        throw hung("a control handler called nothing for " + limit_text(the.handler_deadlock_limit) +
                   " while the program slept: deadlocked?");
    return true;
}

// Waits for the handlers' thread after the program has ended: it may take most_sleeps_for_handlers
// steps to finish. One that never finishes is a fault; handing back the console state makes sure
// that it can finish before it is joined. One that cannot finish even then cannot be joined, and
// ends the tests.
void finish_system_thread()
{
    if (!system_thread.joinable())
        return;
    const auto finishes = [] {
        return wait_for_handlers(handler_sleeps_so_far() + most_sleeps_for_handlers, the.handler_deadlock_limit) ==
               handlers_wait::finished;
    };
    const bool finished = finishes();
    if (!finished) {
        console_release();
        if (!finishes()) {
            std::fprintf(stderr, "fake: a control handler still ran after the console was given back; its "
                                 "thread cannot be joined\n");
            std::abort();
        }
    }
    system_thread.join();
    if (!finished)
        throw hung("a control handler still ran after the program ended");
}

// Every seam call of the fake holds the machine; the program's own calls are counted, may raise
// the threaded control event, and end the process once the system has begun to end it.
struct seam_call {
    seam_call() : hold(machine_lock, std::defer_lock)
    {
        if (on_program_thread() && program_running && call_depth == 0) {
            bool raise = false;
            {
                std::lock_guard<std::recursive_mutex> check(machine_lock);
                if (the.calls_until_exit_left == 0)
                    system_ends_the_process();
                if (the.calls_until_exit_left > 0)
                    --the.calls_until_exit_left;
                raise = ++the.seam_calls == the.threaded_control.at_call && the.threaded_control.event >= 0;
            }
            if (raise)
                raise_on_system_thread();
        }
        hold.lock();
        ++call_depth;
    }
    ~seam_call() { --call_depth; }
    seam_call(const seam_call&) = delete;
    seam_call& operator=(const seam_call&) = delete;

    std::unique_lock<std::recursive_mutex> hold;
};

void note_state_change(bool is_mode, std::uint32_t value, bool took)
{
    if (in_handlers || (on_program_thread() && call_depth == 1))
        the.state_changes.push_back(state_change{in_handlers, the.seam_calls, is_mode, value, took});
}

// What the user saw when acting is kept, so tests can check every screen of a run.
void deliver(user_action action)
{
    the.snapshots.push_back(rows_to_cursor());
    the.input_calls_at_actions.push_back(the.input_calls_made);
    if (action.resize_window_rows > 0) {
        the.window_rows = std::min(action.resize_window_rows, the.height);
        keep_cursor_in_window();
    }
    for (const sys::input_record& record : action.records)
        queue_input(record);
    the.idle_sleeps = 0;
    input_taken();
    if (action.control_event < 0)
        return;
    const std::uint32_t event = static_cast<std::uint32_t>(action.control_event);
    if (typed_as_a_key(event))
        return;
    raise_control_event(event);
}

// A loop that never waits would otherwise spin until the test's time limit or memory runs out.
void check_not_running_away()
{
    if (the.clears_since_input > most_clears_since_input)
        throw hung("cleared the screen " + std::to_string(the.clears_since_input) + " times with no key taken", true);
    if (the.bytes_since_input > most_bytes_since_input)
        throw hung("wrote " + std::to_string(the.bytes_since_input) + " bytes with no key taken", true);
    if (the.sleeps_since_input > most_sleeps_since_input)
        throw hung("slept " + std::to_string(the.sleeps_since_input) + " times with no key to come", true);
    if (the.empty_reads_since_input > most_empty_reads_since_input)
        throw hung("read the input " + std::to_string(the.empty_reads_since_input) + " times and got no record", true);
}

std::string format(const char* format_text, std::va_list arguments)
{
    std::va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format_text, copy);
    va_end(copy);
    std::string text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format_text, arguments);
    text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

}  // namespace

void reset(int width, int height, int window_rows)
{
    finish_system_thread();
    program_thread = std::this_thread::get_id();
    console_release();
    the = machine();
    the.width = width;
    the.height = height;
    the.window_rows = std::min(window_rows, height);
    the.cells.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), cell{' ', 0x07});
}

int run(const std::vector<std::string>& arguments)
{
    console_release();
    std::vector<std::vector<char>> storage;
    storage.push_back(std::vector<char>{'Q', 'u', 'o', 'r', 'b', 'i', 't', '.', 'e', 'x', 'e', '\0'});
    for (const std::string& argument : arguments) {
        storage.emplace_back(argument.begin(), argument.end());
        storage.back().push_back('\0');
    }
    std::vector<char*> argv;
    for (std::vector<char>& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    program_thread = std::this_thread::get_id();
    program_running = true;
    int status = 0;
    try {
        status = quorbit_main(static_cast<int>(storage.size()), argv.data());
    } catch (const exited& e) {
        status = e.status;
    } catch (...) {
        program_running = false;
        // What went wrong in the program comes first; a handler's thread that also had to be
        // given the console back would only repeat it.
        try {
            finish_system_thread();
        } catch (const hung&) {
        }
        throw;
    }
    program_running = false;
    finish_system_thread();
    return status;
}

std::string row_raw(int row)
{
    std::string text;
    for (int x = 0; x < the.width; ++x)
        text += cell_at(x, row).character;
    return text;
}

std::string row_text(int row)
{
    std::string text = row_raw(row);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

std::uint16_t attribute_at(int x, int y)
{
    return cell_at(x, y).attribute;
}

namespace {

std::vector<std::string> rows_to_cursor()
{
    std::vector<std::string> rows;
    for (int y = 0; y <= the.cursor_y; ++y)
        rows.push_back(row_text(y));
    return rows;
}

}  // namespace

std::vector<std::string> window_text()
{
    std::vector<std::string> rows;
    for (int y = the.window_top; y < the.window_top + the.window_rows; ++y)
        rows.push_back(row_text(y));
    return rows;
}

void console_write(const char* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            the.cursor_x = 0;
        } else if (c == '\n') {
            new_line();
        } else {
            cell_at(the.cursor_x, the.cursor_y) = cell{c, the.attribute};
            if (++the.cursor_x == the.width)
                new_line();
        }
    }
    keep_cursor_in_window();
}

sys::input_record key_down(std::uint16_t virtual_key, std::uint16_t scan, char character, std::uint32_t control_state)
{
    sys::input_record record;
    std::memset(&record, 0, sizeof record);
    record.event_type = sys::key_event;
    record.key.key_down = 1;
    record.key.repeat_count = 1;
    record.key.virtual_key_code = virtual_key;
    record.key.virtual_scan_code = scan;
    record.key.character.ascii_char = character;
    record.key.control_key_state = control_state;
    return record;
}

sys::input_record key_up(const sys::input_record& down)
{
    sys::input_record record = down;
    record.key.key_down = 0;
    return record;
}

sys::input_record other_event(std::uint16_t type)
{
    sys::input_record record;
    std::memset(&record, 0, sizeof record);
    record.event_type = type;
    record.key.key_down = 1;  // the bytes that a key event would read as "down"
    return record;
}

std::vector<sys::input_record> press(key which, std::uint32_t modifiers)
{
    struct key_facts {
        key which;
        std::uint16_t virtual_key;
        std::uint16_t scan;
        char character;
        bool enhanced;
    };
    static const key_facts keys[] = {
        {key::escape, 0x1B, 1, 27, false},     {key::home, 0x24, 71, 0, true},
        {key::up, 0x26, 72, 0, true},          {key::page_up, 0x21, 73, 0, true},
        {key::end, 0x23, 79, 0, true},         {key::down, 0x28, 80, 0, true},
        {key::page_down, 0x22, 81, 0, true},   {key::space, 0x20, 57, ' ', false},
        {key::enter, 0x0D, 28, '\r', false},   {key::letter_a, 0x41, 30, 'a', false},
        {key::f1, 0x70, 59, 0, false},
    };
    for (const key_facts& facts : keys) {
        if (facts.which == which) {
            const sys::input_record down = key_down(facts.virtual_key, facts.scan, facts.character,
                                                    modifiers | (facts.enhanced ? 0x0100u : 0u));
            return {down, key_up(down)};
        }
    }
    return {};
}

std::vector<sys::input_record> without_scan_code(std::vector<sys::input_record> records)
{
    for (sys::input_record& record : records) {
        record.key.virtual_scan_code = 0;
        record.key.control_key_state &= ~0x0100u;
    }
    return records;
}

std::vector<sys::input_record> without_character(std::vector<sys::input_record> records)
{
    for (sys::input_record& record : records)
        record.key.character.ascii_char = 0;
    return records;
}

std::vector<sys::input_record> mouse_moves(std::size_t count, const std::vector<sys::input_record>& then)
{
    std::vector<sys::input_record> records(count, other_event(sys::mouse_event));
    records.insert(records.end(), then.begin(), then.end());
    return records;
}

void then_press(key which, std::uint32_t modifiers)
{
    the.script.push_back(user_action{press(which, modifiers), 0, 0});
}

void then_type(const std::vector<sys::input_record>& records)
{
    the.script.push_back(user_action{records, 0, 0});
}

void then_resize(int window_rows)
{
    the.script.push_back(user_action{{}, window_rows, 0});
}

void then_control(std::uint32_t event)
{
    the.script.push_back(user_action{{}, 0, 0, static_cast<int>(event)});
}

bool ends_the_process(std::uint32_t event)
{
    return event == sys::ctrl_c_event || event == sys::ctrl_break_event || event == sys::ctrl_close_event;
}

}  // namespace fake

// --- The seam, bound to the fake machine ---------------------------------------------------------

using fake::the;

namespace sys {

handle get_std_output()
{
    const fake::seam_call call;
    switch (the.stdout_is) {
    case fake::stdout_kind::console:
        return fake::screen_handle;
    case fake::stdout_kind::file:
        return fake::file_handle;
    default:
        return invalid_handle();
    }
}

bool get_console_screen_buffer_info(handle console, screen_buffer_info* info)
{
    const fake::seam_call call;
    if (!fake::is_screen(console))
        return false;
    if (!the.window_rows_cycle.empty()) {
        the.window_rows = the.window_rows_cycle[the.window_rows_next++ % the.window_rows_cycle.size()];
        fake::keep_cursor_in_window();
    }
    info->size = coord{static_cast<std::int16_t>(the.width), static_cast<std::int16_t>(the.height)};
    info->cursor_position = coord{static_cast<std::int16_t>(the.cursor_x), static_cast<std::int16_t>(the.cursor_y)};
    info->attributes = the.attribute;
    info->window = small_rect{0, static_cast<std::int16_t>(the.window_top), static_cast<std::int16_t>(the.width - 1),
                              static_cast<std::int16_t>(the.window_top + the.window_rows - 1)};
    info->maximum_window_size = info->size;
    return true;
}

namespace {

// The console fills cell after cell, row after row, up to the end of the buffer.
template <typename Write>
bool fill(handle console, std::uint32_t count, coord start, std::uint32_t* written, Write write)
{
    *written = 0;
    if (!fake::is_screen(console) || start.x < 0 || start.y < 0 || start.x >= the.width || start.y >= the.height)
        return false;
    std::size_t index = static_cast<std::size_t>(start.y) * static_cast<std::size_t>(the.width) +
                        static_cast<std::size_t>(start.x);
    for (; *written < count && index < the.cells.size(); ++index, ++*written)
        write(the.cells[index]);
    return true;
}

}  // namespace

bool fill_console_output_character(handle console, char character, std::uint32_t count, coord start,
                                   std::uint32_t* written)
{
    const fake::seam_call call;
    ++the.clears_since_input;
    fake::check_not_running_away();
    return fill(console, count, start, written, [&](fake::cell& c) { c.character = character; });
}

bool fill_console_output_attribute(handle console, std::uint16_t attribute, std::uint32_t count, coord start,
                                   std::uint32_t* written)
{
    const fake::seam_call call;
    return fill(console, count, start, written, [&](fake::cell& c) { c.attribute = attribute; });
}

bool set_console_cursor_position(handle console, coord position)
{
    const fake::seam_call call;
    if (!fake::is_screen(console) || position.x < 0 || position.y < 0 || position.x >= the.width ||
        position.y >= the.height)
        return false;
    the.cursor_x = position.x;
    the.cursor_y = position.y;
    fake::keep_cursor_in_window();
    return true;
}

bool set_console_text_attribute(handle console, std::uint16_t attribute)
{
    const fake::seam_call call;
    const bool on_screen = fake::is_screen(console);
    fake::note_state_change(false, attribute, on_screen);
    the.attributes_set.push_back(attribute);
    if (!on_screen)
        return false;
    the.attribute = attribute;
    return true;
}

handle create_file(const char* name, std::uint32_t access)
{
    const fake::seam_call call;
    const std::uint32_t read_write = generic_read | generic_write;
    if (std::strcmp(name, "CONOUT$") == 0 && access == generic_write) {
        ++the.conout_opens_tried;
        return the.conout_opens ? fake::conout_handle : invalid_handle();
    }
    if (std::strcmp(name, "CONIN$") == 0 && access == read_write) {
        ++the.conin_opens_tried;
        return the.conin_opens ? fake::conin_handle : invalid_handle();
    }
    the.calls.push_back(std::string("CreateFileA ") + name);
    return invalid_handle();
}

bool close_handle(handle)
{
    const fake::seam_call call;
    ++the.handles_closed;
    return true;
}

bool write_console(handle console, const char* bytes, std::uint32_t count, std::uint32_t* written)
{
    const fake::seam_call call;
    *written = 0;
    if (console != fake::conout_handle)
        return false;
    if (the.write_console_fails_after) {
        if (the.write_console_budget <= 0)
            return false;
        --the.write_console_budget;
    }
    the.console_bytes.append(bytes, count);
    the.bytes_since_input += count;
    fake::check_not_running_away();
    fake::console_write(bytes, count);
    *written = count;
    return true;
}

bool get_number_of_console_input_events(handle console, std::uint32_t* count)
{
    const fake::seam_call call;
    if (console != fake::conin_handle)
        return false;
    const int made = fake::input_call_made(fake::input_call::count);
    const bool counted = !the.count_fails;
    if (counted)
        *count = static_cast<std::uint32_t>(the.input.size());
    fake::after_input_call(fake::input_call::count, made);
    return counted;
}

// PeekConsoleInput copies at most the room given, always from the head of the queue; a console may
// hand over fewer (peek_hands_over_at_most).
bool peek_console_input(handle console, input_record* records, std::uint32_t room, std::uint32_t* read)
{
    const fake::seam_call call;
    *read = 0;
    the.largest_peek_room = std::max(the.largest_peek_room, room);
    if (console != fake::conin_handle)
        return false;
    const int made = fake::input_call_made(fake::input_call::peek);
    if (!the.peek_fails) {
        const std::uint32_t most = the.peek_hands_over_at_most != 0 ? std::min(room, the.peek_hands_over_at_most) : room;
        for (; *read < most && *read < the.input.size(); ++*read)
            records[*read] = the.input[*read];
    }
    fake::after_input_call(fake::input_call::peek, made);
    return !the.peek_fails;
}

namespace {

// The records that a read that works hands out: up to the room given, from the head of the queue,
// after waiting while the queue is empty.
std::uint32_t take_for_read(input_record* records, std::uint32_t room)
{
    the.mode_seen_by_read.push_back(the.input_mode);
    the.console_bytes_at_read.push_back(the.console_bytes.size());
    the.records_read.emplace_back();
    // Only the user can end the wait.
    while (the.input.empty()) {
        // A process that the system is ending ends in its read.
        if (the.script.empty() && the.calls_until_exit_left >= 0)
            fake::system_ends_the_process();
        if (the.script.empty())
            throw fake::hung("ReadConsoleInput with no input to come");
        the.clock_ms += the.script.front().after_ms;
        fake::user_action action = the.script.front();
        the.script.pop_front();
        fake::deliver(action);
    }
    if (the.read_returns_nothing)
        return 0;
    std::uint32_t taken = 0;
    for (; taken < room && !the.input.empty(); ++taken) {
        records[taken] = the.input.front();
        the.records_read.back().push_back(the.input.front());
        the.input.pop_front();
    }
    return taken;
}

}  // namespace

// ReadConsoleInput takes what is queued, up to the room given, from the head of the queue, and waits
// only while the queue is empty. One of them may fail alone (read_fails_at), and a console may answer
// one with no record (read_returns_nothing).
bool read_console_input(handle console, input_record* records, std::uint32_t room, std::uint32_t* read)
{
    const fake::seam_call call;
    *read = 0;
    if (console != fake::conin_handle)
        return false;
    const int made = fake::input_call_made(fake::input_call::read);
    const bool works = !the.read_fails && made != the.read_fails_at && room != 0;
    if (works) {
        fake::keyboard_asked();
        *read = take_for_read(records, room);
    }
    if (*read == 0) {
        ++the.empty_reads_since_input;
        fake::check_not_running_away();
    } else {
        fake::input_taken();
        the.last_record_read = records[*read - 1];
    }
    fake::after_input_call(fake::input_call::read, made);
    return works;
}

bool get_console_mode(handle console, std::uint32_t* mode)
{
    const fake::seam_call call;
    if (console != fake::conin_handle || the.get_mode_fails)
        return false;
    *mode = the.input_mode;
    return true;
}

bool set_console_mode(handle console, std::uint32_t mode)
{
    const fake::seam_call call;
    const bool on_input = console == fake::conin_handle;
    fake::note_state_change(true, mode, on_input);
    the.modes_set.push_back(mode);
    if (!on_input)
        return false;
    the.input_mode = mode;
    return true;
}

// The console input is signaled while input is queued. Only a wait of no time is modelled: a longer
// one would have to deliver what the user does meanwhile.
bool wait_for_object(handle object, std::uint32_t milliseconds)
{
    const fake::seam_call call;
    if (milliseconds != 0)
        throw std::logic_error("the fake models only a wait of no time");
    if (object != fake::conin_handle)
        return false;
    ++the.input_waits;
    fake::keyboard_asked();
    return !the.input.empty();
}

void sleep(std::uint32_t milliseconds)
{
    // A handler waiting on the system's thread lets the program get on; the program waiting while
    // the handlers' thread runs lets that thread get on, and is then not idle: it waits for
    // something that is coming. Its wait counts as a call all the same.
    if (!fake::on_program_thread()) {
        fake::handler_sleeps();
        return;
    }
    const bool handlers_ran = fake::let_handlers_step();
    const fake::seam_call call;
    the.clock_ms += milliseconds;
    ++the.sleeps;
    the.sleep_lengths.push_back(milliseconds);
    ++the.sleeps_since_input;
    fake::check_not_running_away();
    if (handlers_ran && ++the.sleeps_for_handlers > fake::most_sleeps_for_handlers)
        throw fake::hung("slept " + std::to_string(the.sleeps_for_handlers) + " times while a control handler waited");
    if (the.script.empty()) {
        if (!handlers_ran && ++the.idle_sleeps > the.idle_sleeps_before_hung)
            throw fake::hung("polling with no key to come");
        return;
    }
    fake::user_action& next = the.script.front();
    if (next.after_ms > milliseconds) {
        next.after_ms -= milliseconds;
        return;
    }
    fake::user_action action = next;
    the.script.pop_front();
    fake::deliver(action);
}

bool set_console_ctrl_handler(control_handler handler, bool add)
{
    const fake::seam_call call;
    if (add) {
        if (the.ctrl_handler_fails)
            return false;
        the.control_handlers.push_back(handler);
        return true;
    }
    const auto found = std::find(the.control_handlers.rbegin(), the.control_handlers.rend(), handler);
    if (found == the.control_handlers.rend())
        return false;
    the.control_handlers.erase(std::next(found).base());
    return true;
}

module load_library(const char* name)
{
    const fake::seam_call call;
    the.calls.push_back(std::string("LoadLibraryA ") + name);
    if (!the.kernel32_loads || std::strcmp(name, "kernel32.dll") != 0)
        return nullptr;
    ++the.libraries_loaded;
    return fake::kernel32_module;
}

procedure get_proc_address(module library, const char* name)
{
    const fake::seam_call call;
    the.calls.push_back(std::string("GetProcAddress ") + name);
    if (library != fake::kernel32_module || !the.exports_is_wow64_process || std::strcmp(name, "IsWow64Process") != 0)
        return nullptr;
    return &fake::is_wow64_process_marker;
}

handle get_current_process()
{
    const fake::seam_call call;
    the.calls.push_back("GetCurrentProcess");
    return fake::current_process_handle;
}

bool free_library(module library)
{
    const fake::seam_call call;
    the.calls.push_back("FreeLibrary");
    if (library == fake::kernel32_module)
        --the.libraries_loaded;
    return library == fake::kernel32_module;
}

bool call_is_wow64_process(procedure is_wow64_process, handle process, std::int32_t* flag)
{
    const fake::seam_call call;
    the.calls.push_back(process == fake::current_process_handle ? "IsWow64Process current" : "IsWow64Process other");
    if (is_wow64_process != &fake::is_wow64_process_marker)
        return false;
    // Written even on failure, so that a caller who reads it anyway is caught.
    *flag = the.wow64_flag;
    return the.is_wow64_process_succeeds;
}

void print(const char* format_text, ...)
{
    const fake::seam_call call;
    std::va_list arguments;
    va_start(arguments, format_text);
    const std::string text = fake::format(format_text, arguments);
    va_end(arguments);

    // Text mode: each line feed goes out as CR LF, every other byte as it is.
    std::string bytes;
    for (char c : text) {
        if (c == '\n')
            bytes += '\r';
        bytes += c;
    }
    the.stdout_sent += bytes;
    the.bytes_since_input += bytes.size();
    fake::check_not_running_away();
    if (the.stdout_is == fake::stdout_kind::console)
        fake::console_write(bytes.data(), bytes.size());
    else if (the.stdout_is == fake::stdout_kind::file)
        the.stdout_file += bytes;
}

void exit_process(int status)
{
    const fake::seam_call call;
    throw fake::exited{status};
}

}  // namespace sys
