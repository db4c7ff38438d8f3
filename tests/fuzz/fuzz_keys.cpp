// Fuzzes key decoding and the key prompt with any input records, read through key_pending, read_key and prompt_for_key.
//
// Input, front to back:
//   byte     failures: bit 0 "CONIN$" does not open, bit 1 counting events fails, bit 2 peeking fails,
//            bit 3 reading fails, bit 4 "CONOUT$" does not open, bit 5 SetConsoleCtrlHandler fails,
//            bit 7 reading gives no record; and bit 6, no failure: a peek copies at most 3 records
//   4 bytes  the console input mode before the first call, little-endian (with 0x0200, keys typed
//            while no read runs arrive as a terminal's text)
//   then steps until the input ends, each a byte whose value modulo 6 picks:
//     0  a record joins the input queue now
//     1  a byte n, then n % 4 records: what the user types at the next wait
//     2  key_pending, then read_key
//     3  read_key
//     4  prompt_for_key with a byte t: t % 4 is 0 for no text, 1 for "", 2 for the More prompt, 3 for a byte n
//        and n % 64 bytes of text (NUL bytes dropped)
//     5  key_pending
//   A record is 8 bytes: event type (below 0xC0 a key event, else one of eight others by the low 3
//   bits), key down (odd: up), repeat count, virtual key, scan code (0: the virtual key names the
//   key), character, 2 bytes of modifier flags.
// A wait with nothing left to deliver is the user no longer typing: the case ends there.
#include "console.h"
#include "fake_system.h"
#include "fuzz_support.h"
#include "key_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

namespace {

struct run_state {
    bool failures;             // any failure injected: then -1 and early answers are allowed
    std::uint32_t mode;        // the input mode that must be in force outside read_key
    std::uint32_t read_mode;   // the one in force during its reads: 0, or mode when no handler could put it back
    bool second_code_waiting;  // a lead code from the key table was returned and its second not yet read
    bool stopped;              // the program waits for a key that never comes
    std::string log;           // the steps so far, for a failure message
};

sys::input_record record_from(fuzz::bytes& in)
{
    static const std::uint16_t other_types[] = {sys::mouse_event, sys::window_buffer_size_event, sys::menu_event,
                                                sys::focus_event, 0, 3, 0x20, 0xFFFF};
    sys::input_record record;
    std::memset(&record, 0, sizeof record);
    const std::uint8_t type = in.byte();
    record.event_type = type < 0xC0 ? sys::key_event : other_types[type & 7];
    const std::uint8_t down = in.byte();
    record.key.key_down = (down & 1) != 0 ? 0 : static_cast<std::int8_t>(down) | 2;
    record.key.repeat_count = in.byte();
    record.key.virtual_key_code = in.byte();
    record.key.virtual_scan_code = in.byte();
    record.key.character.ascii_char = static_cast<char>(in.byte());
    record.key.control_key_state = in.u16();
    return record;
}

std::string record_text(const sys::input_record& r)
{
    return "{type " + std::to_string(r.event_type) + " down " + std::to_string(r.key.key_down) + " vk " +
           std::to_string(r.key.virtual_key_code) + " scan " +
           std::to_string(r.key.virtual_scan_code) + " char " +
           std::to_string(static_cast<unsigned char>(r.key.character.ascii_char)) + " state " +
           std::to_string(r.key.control_key_state) + "}";
}

std::size_t waits()
{
    return fake::the.snapshots.size();
}

std::size_t reads()
{
    return fake::the.mode_seen_by_read.size();
}

bool gives_a_key(const sys::input_record& record)
{
    code_pair pair;
    return decode_key(record, &pair);
}

// Every ReadConsoleInput from `first` on read in the mode that read_key reads in, or, in the mode as
// the caller has it, took only records that give no key out of a waiting prompt's way.
bool reads_in_read_mode(const run_state& s, std::size_t first)
{
    for (std::size_t i = first; i < fake::the.mode_seen_by_read.size(); ++i) {
        if (fake::the.mode_seen_by_read[i] == s.read_mode)
            continue;
        const std::vector<sys::input_record>& taken = fake::the.records_read[i];
        if (fake::the.mode_seen_by_read[i] != s.mode || std::any_of(taken.begin(), taken.end(), gives_a_key))
            return false;
    }
    return true;
}

bool took_nothing(const std::vector<sys::input_record>& taken)
{
    return taken.empty();
}

bool same_record(const sys::input_record& a, const sys::input_record& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// After a read that took a record: a lead code of the key table must leave its second code waiting.
void note_lead_code(run_state& s, int code)
{
    const bool from_table = (code == 0 || code == 224) && fake::the.last_record_read.key.character.ascii_char == 0;
    FUZZ_CHECK(code != 0 || from_table, s.log);
    if (from_table) {
        s.log += " lead-from-" + record_text(fake::the.last_record_read);
        FUZZ_CHECK(key_pending() == 1, s.log);
        s.second_code_waiting = true;
    }
}

int checked_pending(run_state& s)
{
    const std::deque<sys::input_record> queued = fake::the.input;
    const std::size_t reads_before = reads();
    const std::size_t waits_before = waits();
    const int pending = key_pending();
    s.log += " pending=" + std::to_string(pending);
    FUZZ_CHECK(pending == 0 || pending == 1, s.log);
    // It looks, and takes nothing but records that give no key from the head of the queue; it waits
    // for nothing and leaves the mode untouched.
    const std::deque<sys::input_record>& left = fake::the.input;
    FUZZ_CHECK(left.size() <= queued.size(), s.log);
    const auto kept = queued.end() - static_cast<std::ptrdiff_t>(left.size());
    FUZZ_CHECK(std::equal(left.begin(), left.end(), kept, same_record), s.log);
    FUZZ_CHECK(std::none_of(queued.begin(), kept, gives_a_key), s.log);
    FUZZ_CHECK(kept != queued.begin() || std::all_of(fake::the.records_read.begin() + static_cast<std::ptrdiff_t>(reads_before),
                                                     fake::the.records_read.end(), took_nothing),
               s.log);
    FUZZ_CHECK(reads_in_read_mode(s, reads_before) && waits() == waits_before, s.log);
    FUZZ_CHECK(fake::the.input_mode == s.mode, s.log);
    // Where it can look, it answers exactly whether a key waits.
    FUZZ_CHECK(s.failures || pending == (s.second_code_waiting || std::any_of(queued.begin(), queued.end(), gives_a_key)),
               s.log);
    FUZZ_CHECK(!s.second_code_waiting || pending == 1, s.log);
    return pending;
}

// Answers whether read_key waited for the user (or would have waited for ever).
bool checked_read(run_state& s)
{
    const std::size_t reads_before = reads();
    const std::size_t waits_before = waits();
    int code = -2;
    try {
        code = read_key();
    } catch (const fake::hung& h) {
        s.log += " read:hung";
        FUZZ_CHECK(!h.runaway, s.log + "\n" + h.where);
        // A second code is served from the push-back, never waited for.
        FUZZ_CHECK(!s.second_code_waiting, s.log);
        FUZZ_CHECK(fake::the.input_mode == s.read_mode, s.log);
        s.stopped = true;
        return true;
    }
    s.log += " read=" + std::to_string(code);
    const bool waited = waits() > waits_before;
    FUZZ_CHECK(code >= -1 && code <= 255, s.log);
    FUZZ_CHECK(code != -1 || s.failures, s.log);
    FUZZ_CHECK(fake::the.input_mode == s.mode, s.log);
    FUZZ_CHECK(reads_in_read_mode(s, reads_before), s.log);
    if (s.second_code_waiting) {
        FUZZ_CHECK(code >= 1 && code <= 255 && reads() == reads_before && !waited, s.log);
        s.second_code_waiting = false;
    } else if (reads() > reads_before) {
        note_lead_code(s, code);
    }
    return waited;
}

void checked_prompt(run_state& s, const char* text)
{
    const std::size_t shown_before = fake::the.console_bytes.size();
    const std::size_t reads_before = reads();
    const std::size_t waits_before = waits();
    const std::string shown = text == nullptr ? "" : text;
    int code = -2;
    try {
        code = prompt_for_key(text);
    } catch (const fake::hung& h) {
        s.log += " prompt:hung";
        FUZZ_CHECK(!h.runaway, s.log + "\n" + h.where);
        // Stuck while polling: the text is out, the line not yet ended, the mode as it was; and where
        // nothing fails, no key is queued, since a look sees every key queued when it begins.
        if (h.where.find("polling") != std::string::npos) {
            FUZZ_CHECK(fake::the.input_mode == s.mode, s.log);
            FUZZ_CHECK(!fake::the.conout_opens || fake::the.console_bytes.substr(shown_before) == shown, s.log);
            FUZZ_CHECK(s.failures || std::none_of(fake::the.input.begin(), fake::the.input.end(), gives_a_key),
                       s.log);
        }
        s.stopped = true;
        return;
    }
    s.log += " prompt=" + std::to_string(code);
    FUZZ_CHECK(code >= -1 && code <= 255, s.log);
    FUZZ_CHECK(code != -1 || s.failures, s.log);
    FUZZ_CHECK(fake::the.input_mode == s.mode, s.log);
    FUZZ_CHECK(reads_in_read_mode(s, reads_before), s.log);
    // Keys typed before the prompt showed never answer it: only a key that came during a wait does.
    FUZZ_CHECK(s.failures || waits() > waits_before, s.log);
    FUZZ_CHECK(!fake::the.conout_opens || fake::the.console_bytes.substr(shown_before) == shown + "\n", s.log);
    s.second_code_waiting = false;  // drained by the prompt
    if (code >= 0)
        note_lead_code(s, code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::bytes in(data, size);
    fake::reset(80, 25, 25);
    fake::the.idle_sleeps_before_hung = 20;
    const std::uint8_t failures = in.byte();
    fake::the.conin_opens = (failures & 1) == 0;
    fake::the.count_fails = (failures & 2) != 0;
    fake::the.peek_fails = (failures & 4) != 0;
    fake::the.read_fails = (failures & 8) != 0;
    fake::the.conout_opens = (failures & 16) == 0;
    fake::the.ctrl_handler_fails = (failures & 32) != 0;
    fake::the.peek_hands_over_at_most = (failures & 64) != 0 ? 3 : 0;
    fake::the.read_returns_nothing = (failures & 128) != 0;
    fake::the.input_mode = in.u32();

    run_state s{(failures & (15 | 128)) != 0, fake::the.input_mode, fake::the.ctrl_handler_fails ? fake::the.input_mode : 0,
                false, false, "failures " + std::to_string(failures)};
    while (!in.empty() && !s.stopped) {
        switch (in.byte() % 6) {
        case 0: {
            const sys::input_record record = record_from(in);
            s.log += " queue" + record_text(record);
            fake::the.input.push_back(record);
            break;
        }
        case 1: {
            std::vector<sys::input_record> records(in.byte() % 4);
            s.log += " script";
            for (sys::input_record& record : records) {
                record = record_from(in);
                s.log += record_text(record);
            }
            fake::then_type(records);
            break;
        }
        case 2: {
            const int pending = checked_pending(s);
            const bool waited = checked_read(s);
            // "A key is waiting" means exactly that read_key answers at once.
            FUZZ_CHECK(pending == 0 || !waited, s.log);
            FUZZ_CHECK(pending == 1 || waited || s.failures, s.log);
            break;
        }
        case 3:
            checked_read(s);
            break;
        case 4: {
            const std::uint8_t choice = in.byte() % 4;
            std::string text;
            if (choice == 3) {
                for (char c : in.text(in.byte() % 64))
                    if (c != '\0')
                        text += c;
            }
            const char* const texts[] = {nullptr, "", fuzz::more_prompt, text.c_str()};
            checked_prompt(s, texts[choice]);
            break;
        }
        default:
            checked_pending(s);
            break;
        }
    }
    return 0;
}
