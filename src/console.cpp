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

// Opens the device on first use, and answers whether it is open; a failed open is never retried.
bool open_device(console_device& device)
{
    if (device.state == device_state::not_opened) {
        device.handle = sys::create_file(device.name, device.access);
        device.state = device.handle == sys::invalid_handle() ? device_state::failed : device_state::open;
    }
    return device.state == device_state::open;
}

// Opens the console input device on first use, and answers whether it is open. Some consoles read
// their keyboard only once a program reads or waits on their input (Wine's, run straight in a
// terminal, leaves the terminal line-buffered until then, and the prompt's looks alone never get a
// key): a wait of no time as it opens starts that, and changes nothing elsewhere.
bool open_keyboard()
{
    const bool opening = console_input.state == device_state::not_opened;
    if (!open_device(console_input))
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

// --- Codes read and not yet returned ---------------------------------------------------------------

// How many input records one look at the queue copies at most, whatever the queue holds.
const std::uint32_t records_per_look = 64;

// The codes that the console has given and read_key has not yet returned, oldest first: the second
// code of a two-code key that read_key read, or the codes of keys that a look read out of the queue
// after all. Codes are added only while none are held, at most two for each record of one read, so
// the room never runs out and the buffer never wraps.
int held_codes[2 * records_per_look];
std::uint32_t next_held = 0;
std::uint32_t end_of_held = 0;

bool codes_held()
{
    return next_held < end_of_held;
}

void hold_code(int code)
{
    held_codes[end_of_held++] = code;
}

int take_held_code()
{
    const int code = held_codes[next_held++];
    if (next_held == end_of_held)
        next_held = end_of_held = 0;
    return code;
}

void forget_held_codes()
{
    next_held = end_of_held = 0;
}

// Holds the codes of every key among the records, in their order; true when one gave a key.
bool hold_keys(const sys::input_record* records, std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        code_pair pair;
        if (!decode_key(records[i], &pair))
            continue;
        hold_code(pair.lead);
        if (pair.second != 0)
            hold_code(pair.second);
    }
    return codes_held();
}

// --- A look at the input queue ---------------------------------------------------------------------

// cannot_tell is not "no key": a key may wait behind a look that failed, so the prompt's wait ends
// and read_key, which waits and reads, decides (a failed look taken for "no key" would hide every key
// for good). key_pending still answers 0 then, so that the drain of keys typed ahead never reads on
// without end.
enum class look_result { key_waits, no_key, cannot_tell };

// Looks for a key in the queue, from its head, a bounded chunk at a time, and at no more records in
// all than were queued when it began: what comes meanwhile waits for the next look, so a look ends
// however fast records arrive. When a chunk holds no key and more of those records lie behind it, its
// records are ones that read_key would drop on its way to the next key (mouse moves, focus and window
// events, releases, modifiers alone), so they are read out of the queue, and the next chunk begins
// after them. A chunk that the console cut short (it handed over fewer records than asked) is read out
// and passed as a whole one is. The read never asks for more records than are queued just before it,
// so it does not wait while they are there (only a reader that empties the queue in the instant
// between that count and the read can make it wait for the next record). Whatever it takes is decoded:
// should another program have read the same console since the look, the read may take a key that
// came behind the chunk, and that key is held for read_key, not lost.
look_result look_for_key()
{
    if (codes_held())
        return look_result::key_waits;
    if (!open_keyboard())
        return look_result::cannot_tell;

    std::uint32_t left = 0;  // records counted as the look began and not yet looked past
    if (!sys::get_number_of_console_input_events(console_input.handle, &left))
        return look_result::cannot_tell;
    sys::input_record records[records_per_look];
    while (left > 0) {
        const std::uint32_t room = left < records_per_look ? left : records_per_look;
        std::uint32_t peeked = 0;
        if (!sys::peek_console_input(console_input.handle, records, room, &peeked) || peeked > room)
            return look_result::cannot_tell;
        for (std::uint32_t i = 0; i < peeked; ++i) {
            code_pair pair;
            if (decode_key(records[i], &pair))
                return look_result::key_waits;
        }
        // Emptied meanwhile by another reader or a flush, or every record counted has been seen.
        if (peeked == 0 || peeked == left)
            return look_result::no_key;

        std::uint32_t queued = 0;
        if (!sys::get_number_of_console_input_events(console_input.handle, &queued))
            return look_result::cannot_tell;
        if (queued == 0)
            return look_result::no_key;
        const std::uint32_t wanted = queued < peeked ? queued : peeked;
        std::uint32_t taken = 0;
        if (!sys::read_console_input(console_input.handle, records, wanted, &taken) || taken == 0 || taken > wanted)
            return look_result::cannot_tell;
        if (hold_keys(records, taken))
            return look_result::key_waits;
        left -= taken;  // taken <= peeked < left
    }
    return look_result::no_key;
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
    if (!open_device(console_output))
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
    return look_for_key() == look_result::key_waits ? 1 : 0;
}

int read_key()
{
    if (codes_held())
        return take_held_code();
    if (!open_keyboard())
        return -1;

    // Mode 0 for the read: no line editing, no echo, and Ctrl+C arrives as a key. A mode that
    // cannot be read could never be put back, so it is then left as it is for the read, and so it
    // is when no control handler could put it back.
    std::uint32_t mode_before = 0;
    const bool mode_changes =
        sys::get_console_mode(console_input.handle, &mode_before) && install_control_handler();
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
            if (pair.second != 0)
                hold_code(pair.second);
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
    look_result look = look_for_key();
    while (look == look_result::no_key) {
        sys::sleep(50);
        look = look_for_key();
    }
    console_print("\n");
    return read_key();
}

void console_keys_as_records()
{
    std::uint32_t mode = 0;
    if (!open_keyboard() || !sys::get_console_mode(console_input.handle, &mode) ||
        (mode & virtual_terminal_input) == 0 || !install_control_handler())
        return;
    change_input_mode(console_input.handle, mode, mode & ~virtual_terminal_input);
}

void console_release()
{
    console_session_release();
    release_device(console_output);
    release_device(console_input);
    forget_held_codes();
}
