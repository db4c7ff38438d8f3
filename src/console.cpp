// Console window operations, the console output channel and key input for the help pager.
#include "console.h"

#include "console_session.h"
#include "key_table.h"
#include "platform.h"

#include <cstdio>

namespace {

// --- Console devices ---------------------------------------------------------------------------

// With it in the input mode, the console queues keys as the text a terminal sends for them.
const std::uint32_t virtual_terminal_input = 0x0200;

enum class device_state { not_opened, open, failed };

struct console_device {
    const char* name;
    std::uint32_t access;
    device_state state;
    sys::handle handle;
};

console_device console_output = {"CONOUT$", sys::generic_write, device_state::not_opened, nullptr};
console_device console_input = {"CONIN$", sys::generic_read | sys::generic_write, device_state::not_opened, nullptr};

// The second code of the last two-code key; 0 when empty, since second codes are never 0.
int pushed_back_code = 0;

// Opens the device on first use; a failed open is never retried.
bool device_ready(console_device& device)
{
    if (device.state == device_state::not_opened) {
        device.handle = sys::create_file(device.name, device.access);
        device.state = device.handle == sys::invalid_handle() ? device_state::failed : device_state::open;
    }
    return device.state == device_state::open;
}

// The console input device, opened on first use. Some consoles read their keyboard only once a
// program reads or waits on their input (Wine's, run straight in a terminal, leaves the terminal
// line-buffered until then, and the prompt's looks alone never get a key): a wait of no time as it
// opens starts that, and changes nothing elsewhere.
bool keyboard_ready()
{
    const bool opening = console_input.state == device_state::not_opened;
    if (!device_ready(console_input))
        return false;
    if (opening)
        sys::wait_for_object(console_input.handle, 0);
    return true;
}

void release_device(console_device& device)
{
    if (device.state == device_state::open)
        sys::close_handle(device.handle);
    device.state = device_state::not_opened;
    device.handle = nullptr;
}

// How many input records one look at the queue copies, whatever the queue holds.
const std::uint32_t records_per_look = 64;

// 1 when a key waits, 0 when none does, -1 when the keyboard cannot be asked: no device, or a count,
// look or read that fails. -1 is not "no key": a key may wait behind a failed look, so the prompt's
// wait ends and read_key, which waits and reads, decides (a failed look answered 0 would hide every
// key for good). key_pending still answers 0 then, so that the drain of keys typed ahead never reads
// on without end.
//
// A look copies from the head of the queue, never past it. When a full look holds no key, its records
// are ones that read_key would drop on its way to the next key (mouse moves, focus and window
// events, releases, modifiers alone), so they are read out of the queue, and the next look sees what
// follows them. Only as many as were queued when this call began: what comes meanwhile waits for the
// next call. Another program that reads the same console may take records between a look and the
// read; the read may then take records that the look did not see, as any reader's read may.
int key_waiting()
{
    if (pushed_back_code != 0)
        return 1;
    if (!keyboard_ready())
        return -1;

    std::uint32_t queued = 0;
    if (!sys::get_number_of_console_input_events(console_input.handle, &queued))
        return -1;
    sys::input_record records[records_per_look];
    while (queued > 0) {
        std::uint32_t peeked = 0;
        if (!sys::peek_console_input(console_input.handle, records, records_per_look, &peeked) ||
            peeked > records_per_look)
            return -1;
        code_pair pair;
        for (std::uint32_t i = 0; i < peeked; ++i) {
            if (decode_key(records[i], &pair))
                return 1;
        }
        if (peeked < records_per_look)
            return 0;
        std::uint32_t read = 0;
        if (!sys::read_console_input(console_input.handle, records, peeked, &read) || read == 0 || read > peeked)
            return -1;
        queued = queued > read ? queued - read : 0;
    }
    return 0;
}

}  // namespace

// --- Screen operations ---------------------------------------------------------------------------

void console_clear()
{
    sys::handle output = sys::get_std_output();
    sys::screen_buffer_info info;
    if (!sys::get_console_screen_buffer_info(output, &info))
        return;

    // The whole buffer, scroll-back included, not just the visible window.
    const std::uint32_t cells = static_cast<std::uint32_t>(static_cast<std::int32_t>(info.size.x) * info.size.y);
    const sys::coord top_left = {0, 0};
    std::uint32_t written = 0;
    sys::fill_console_output_character(output, ' ', cells, top_left, &written);
    sys::get_console_screen_buffer_info(output, &info);
    sys::fill_console_output_attribute(output, info.attributes, cells, top_left, &written);
    sys::set_console_cursor_position(output, top_left);
}

short console_window_rows()
{
    sys::screen_buffer_info info;
    if (!sys::get_console_screen_buffer_info(sys::get_std_output(), &info))
        return 0;
    return static_cast<short>(info.window.bottom - info.window.top + 1);
}

void console_keys_as_records()
{
    std::uint32_t mode = 0;
    if (!keyboard_ready() || !sys::get_console_mode(console_input.handle, &mode) ||
        (mode & virtual_terminal_input) == 0 || !put_back_on_control_events())
        return;
    change_input_mode(console_input.handle, mode, mode & ~virtual_terminal_input);
}

int console_cursor_column()
{
    sys::screen_buffer_info info;
    if (!sys::get_console_screen_buffer_info(sys::get_std_output(), &info))
        return 0;
    return info.cursor_position.x + 1;
}

int console_cursor_row()
{
    sys::screen_buffer_info info;
    if (!sys::get_console_screen_buffer_info(sys::get_std_output(), &info))
        return 0;
    return info.cursor_position.y + 1;
}

void console_move_cursor(int column, int row)
{
    sys::handle output = sys::get_std_output();
    const int x = column - 1 < 0 ? 0 : column - 1;
    const int y = row - 1 < 0 ? 0 : row - 1;
    if (output == sys::invalid_handle())
        return;
    const sys::coord cell = {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)};
    sys::set_console_cursor_position(output, cell);
}

// --- Console output channel ----------------------------------------------------------------------

void console_print(const char* format, ...)
{
    if (!device_ready(console_output))
        return;

    char text[4096];
    std::va_list arguments;
    va_start(arguments, format);
    const int formatted = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (formatted <= 0)
        return;
    const int length = formatted < static_cast<int>(sizeof text) ? formatted : static_cast<int>(sizeof text) - 1;

    // One byte per write, unbuffered, so the console shows each byte as it goes.
    for (int i = 0; i < length; ++i) {
        std::uint32_t written = 0;
        if (!sys::write_console(console_output.handle, &text[i], 1, &written) || written != 1)
            return;
    }
}

// --- Key input -------------------------------------------------------------------------------------

int key_pending()
{
    return key_waiting() > 0 ? 1 : 0;
}

int read_key()
{
    if (pushed_back_code != 0) {
        const int code = pushed_back_code;
        pushed_back_code = 0;
        return code;
    }
    if (!keyboard_ready())
        return -1;

    // Mode 0 for the read: no line editing, no echo, and Ctrl+C arrives as a key. A mode that
    // cannot be read could never be put back, so it is then left as it is for the read, and so it
    // is when no control handler could put it back.
    std::uint32_t mode_before = 0;
    const bool mode_changes =
        sys::get_console_mode(console_input.handle, &mode_before) && put_back_on_control_events();
    if (mode_changes)
        change_input_mode(console_input.handle, mode_before, 0);

    int result = -1;
    for (;;) {
        sys::input_record record;
        std::uint32_t read = 0;
        if (!sys::read_console_input(console_input.handle, &record, 1, &read) || read == 0)
            break;
        code_pair pair;
        if (decode_key(record, &pair)) {
            result = pair.lead;
            pushed_back_code = pair.second;
            break;
        }
    }

    if (mode_changes)
        restore_input_mode(console_input.handle, mode_before);
    return result;
}

int prompt_for_key(const char* text)
{
    // Keys typed ahead, and a second code left over, must not answer a prompt not yet seen.
    while (key_pending() == 1) {
        if (read_key() < 0)
            break;
    }
    if (text != nullptr && text[0] != '\0')
        console_print("%s", text);

    // A keyboard that cannot be asked ends the wait as a key would, and read_key decides: with no
    // keyboard at all it answers -1 at once, otherwise it waits for the next key.
    int waiting = key_waiting();
    while (waiting == 0) {
        sys::sleep(50);
        waiting = key_waiting();
    }
    console_print("\n");
    return read_key();
}

void console_release()
{
    console_session_release();
    release_device(console_output);
    release_device(console_input);
    pushed_back_code = 0;
}
