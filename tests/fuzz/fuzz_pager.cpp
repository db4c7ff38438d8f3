// Fuzzes the help pager with window heights that change under it and any keys, then ESC until it ends.
//
// Input, front to back:
//   byte     standard output: value % 4 is 1 for a file, 2 for none, else the console; bit 2 set
//            starts with virtual-terminal input (0x0200) in the input mode; bit 3 set makes
//            SetConsoleCtrlHandler fail
//   byte n   then n heights of 2 bytes each, (value % 303) - 2: the window heights that the console's
//            screen-buffer queries report in turn, round and round (with none, a 25-row window)
//   then one byte per key: bits 0-3 pick from `keys` below; bit 5 set gives ESC with character 0, as
//   Wine's pseudoconsole does; bit 6 set gives the key with scan code 0, as some pseudoconsoles do
//   (but the keypad's Page Down, which would then be the dedicated one); bit 7 set puts the next key
//   in the same delivery (typed ahead). Each delivery comes when the pager next waits.
// After the keys, each further wait delivers ESC; the pager must end within three of them, and leave
// the console in the colours it started with (0x1E here, so that the pager's own 0x07 cannot pass)
// and in the input mode it started with. It reads keys in mode 0, or, when no control handler could
// put a mode back, in the one it started with, which it then never changes.
#include "fake_system.h"
#include "fuzz_support.h"
#include "help.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::uint32_t usual_mode = 0x1F7;
const std::uint32_t virtual_terminal_input = 0x0200;
const std::uint16_t starting_attribute = 0x1E;
const int escapes_allowed = 3;

std::vector<sys::input_record> with_release(const sys::input_record& down)
{
    return {down, fake::key_up(down)};
}

// Its virtual-key code is the dedicated Page Down's: only its scan code tells it apart.
const int keypad_page_down = 13;
// The one key that bit 5 takes the character of: ESC, which the tool knows by its virtual-key code.
const int escape = 0;

std::vector<sys::input_record> key_records(int which)
{
    switch (which) {
    case escape: return fake::press(fake::key::escape);
    case 1: return fake::press(fake::key::home);
    case 2: return fake::press(fake::key::up);
    case 3: return fake::press(fake::key::page_up);
    case 4: return fake::press(fake::key::end);
    case 5: return fake::press(fake::key::down);
    case 6: return fake::press(fake::key::page_down);
    case 7: return fake::press(fake::key::space);
    case 8: return fake::press(fake::key::enter);
    case 9: return fake::press(fake::key::letter_a);
    case 10: return fake::press(fake::key::f1);                           // 0, 59
    case 11: return fake::press(fake::key::page_down, 0x0008);            // Ctrl: 224, 118
    case 12: return fake::press(fake::key::home, 0x0002);                 // Alt: 0, 151
    case keypad_page_down: return with_release(fake::key_down(0x22, 81, 0));  // NumLock off: 0, 81
    case 14: return with_release(fake::key_down(0, 40, '\xE0'));          // a typed 224, alone
    default: return with_release(fake::key_down(0x7A, 87, 0));            // F11: 224, 133
    }
}

// Splits output into known pieces; false when some byte belongs to none of them.
bool made_of(const std::string& output, const std::vector<std::string>& pieces)
{
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t longest = 0;
        for (const std::string& piece : pieces) {
            if (piece.size() > longest && output.compare(at, piece.size(), piece) == 0)
                longest = piece.size();
        }
        if (longest == 0)
            return false;
        at += longest;
    }
    return true;
}

// What a run showed: the screens the user saw at each delivery and what each channel got.
struct shown {
    std::vector<std::vector<std::string>> screens;
    std::string standard_output;
    std::string console_device;

    bool operator==(const shown& other) const
    {
        return screens == other.screens && standard_output == other.standard_output &&
               console_device == other.console_device;
    }
};

// One run of the help over the input after its first byte; with as_typed false, every key with its
// scan code and character, whatever bits 5 and 6 say. Answers the status; bare_keys tells whether a
// key came without either.
int run_pager(fuzz::bytes in, fake::stdout_kind output, std::uint32_t mode, bool handler_fails, bool as_typed,
              std::string& log, bool& bare_keys)
{
    bare_keys = false;
    fake::reset(80, 60, 25);
    fake::the.stdout_is = output;
    fake::the.input_mode = mode;
    fake::the.ctrl_handler_fails = handler_fails;
    fake::the.attribute = starting_attribute;
    log += "heights";
    for (int n = in.byte(); n > 0; --n) {
        fake::the.window_rows_cycle.push_back(static_cast<int>(in.u16() % 303) - 2);
        log += " " + std::to_string(fake::the.window_rows_cycle.back());
    }
    log += ", keys";
    std::vector<sys::input_record> delivery;
    while (!in.empty()) {
        const std::uint8_t key = in.byte();
        const bool scan_0 = as_typed && (key & 0x40) != 0 && (key & 15) != keypad_page_down;
        const bool character_0 = as_typed && (key & 0x20) != 0 && (key & 15) == escape;
        bare_keys = bare_keys || scan_0 || character_0;
        std::vector<sys::input_record> records = key_records(key & 15);
        if (scan_0)
            records = fake::without_scan_code(records);
        if (character_0)
            records = fake::without_character(records);
        delivery.insert(delivery.end(), records.begin(), records.end());
        log += " " + std::to_string(key & 15) + (scan_0 ? "s0" : "") + (character_0 ? "c0" : "") +
               ((key & 0x80) != 0 ? "+" : "");
        if ((key & 0x80) == 0 || in.empty()) {
            fake::then_type(delivery);
            delivery.clear();
        }
    }
    for (int i = 0; i < escapes_allowed; ++i)
        fake::then_press(fake::key::escape);

    int status = -1;
    try {
        status = fake::run({"/?"});
    } catch (const fake::hung& h) {
        fuzz::broken(__FILE__, __LINE__, "the pager ended after the keys and three ESCs", h.where + "\n" + log);
    }
    log += "\nstandard output: " + fuzz::shown(fake::the.stdout_sent) +
           "\nconsole device: " + fuzz::shown(fake::the.console_bytes);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::bytes in(data, size);
    const std::uint8_t setup = in.byte();
    const std::uint8_t output_kind = setup % 4;
    const fake::stdout_kind output = output_kind == 1   ? fake::stdout_kind::file
                                     : output_kind == 2 ? fake::stdout_kind::none
                                                        : fake::stdout_kind::console;
    const std::uint32_t starting_mode = (setup & 4) != 0 ? usual_mode | virtual_terminal_input : usual_mode;
    const bool handler_fails = (setup & 8) != 0;
    std::string log = "output " + std::to_string(output_kind) + ", mode " + std::to_string(starting_mode) +
                      (handler_fails ? ", no handler, " : ", ");
    bool bare_keys = false;
    const int status = run_pager(in, output, starting_mode, handler_fails, true, log, bare_keys);

    FUZZ_CHECK(status == 0, log);
    FUZZ_CHECK(fake::the.input_mode == starting_mode, log);
    FUZZ_CHECK(fake::the.attribute == starting_attribute, log);
    FUZZ_CHECK(!handler_fails || fake::the.modes_set.empty(), log);
    for (std::uint32_t mode : fake::the.mode_seen_by_read)
        FUZZ_CHECK(mode == (handler_fails ? starting_mode : 0), log);

    // Standard output gets body lines 1 to 39 and End prompts; line 0 and any other text never.
    std::vector<std::string> body = {fuzz::end_prompt};
    for (int line = 1; line < help_line_count; ++line)
        body.push_back(fuzz::body_output(line));
    FUZZ_CHECK(made_of(fake::the.stdout_sent, body), log);

    // The console device gets title bars, More prompts and their line feeds.
    FUZZ_CHECK(made_of(fake::the.console_bytes, {fuzz::title_bar(), fuzz::more_prompt, "\n"}), log);

    // Keys are keys whatever the input mode (unless no handler could put the mode back, when they
    // come as a terminal's text), whether or not they carry a scan code, and ESC whether or not it
    // carries its character: the help shows what it shows in the usual mode with every key whole.
    const bool keys_as_records = (setup & 4) == 0 || !handler_fails;
    if (keys_as_records && (starting_mode != usual_mode || bare_keys)) {
        const shown seen = {fake::the.snapshots, fake::the.stdout_sent, fake::the.console_bytes};
        std::string reference_log = "usual mode, whole keys: ";
        run_pager(in, output, usual_mode, handler_fails, false, reference_log, bare_keys);
        FUZZ_CHECK((seen == shown{fake::the.snapshots, fake::the.stdout_sent, fake::the.console_bytes}),
                   log + "\n" + reference_log);
    }
    return 0;
}
