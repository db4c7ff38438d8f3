// Key decoding, the push-back, the console mode and the key prompt, over a fake input queue.
#include "console.h"
#include "fake_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

const std::uint32_t enhanced = 0x0100;
const std::uint32_t shift = 0x0010;
const std::uint32_t left_ctrl = 0x0008;
const std::uint32_t right_ctrl = 0x0004;
const std::uint32_t left_alt = 0x0002;
const std::uint32_t right_alt = 0x0001;
const std::uint32_t numlock_on = 0x0020;

// Reads every code that one key gives: one or two, so a third means the push-back never empties.
std::vector<int> codes_of(const sys::input_record& down)
{
    fake::the.input.push_back(down);
    fake::the.input.push_back(fake::key_up(down));
    std::vector<int> codes;
    while (codes.size() < 3 && key_pending() == 1)
        codes.push_back(read_key());
    return codes;
}

struct key_case {
    const char* name;
    std::uint16_t scan;
    char character;
    std::uint32_t state;
    std::vector<int> codes;
    std::uint16_t virtual_key = 0;
};

void PrintTo(const key_case& c, std::ostream* os)
{
    *os << c.name;
}


const key_case key_cases[] = {
    {"escape", 1, 27, 0, {27}},
    // ESC by its virtual-key code, whatever character and scan code come with it: a pseudoconsole
    // may queue it with character 0, and a tool that injects keys by virtual-key code may too.
    {"escape_without_character", 1, 0, 0, {27}, 0x1B},
    {"escape_without_character_or_scan_code", 0, 0, 0, {27}, 0x1B},
    {"alt_escape_without_character", 1, 0, left_alt, {27}, 0x1B},
    {"escape_virtual_key_whatever_its_character", 1, 'x', 0, {27}, 0x1B},
    // Not by its scan code: the table's row for it gives no pair that counts.
    {"escape_scan_code_alone_gives_nothing", 1, 0, 0, {}, 0},
    {"letter", 30, 'a', 0, {'a'}},
    {"home", 71, 0, enhanced, {224, 71}},
    {"up", 72, 0, enhanced, {224, 72}},
    {"page_up", 73, 0, enhanced, {224, 73}},
    {"end", 79, 0, enhanced, {224, 79}},
    {"down", 80, 0, enhanced, {224, 80}},
    {"page_down", 81, 0, enhanced, {224, 81}},
    {"shift_home", 71, 0, enhanced | shift, {224, 71}},
    {"shift_up", 72, 0, enhanced | shift, {224, 72}},
    {"shift_page_up", 73, 0, enhanced | shift, {224, 73}},
    {"shift_end", 79, 0, enhanced | shift, {224, 79}},
    {"shift_down", 80, 0, enhanced | shift, {224, 80}},
    {"shift_page_down", 81, 0, enhanced | shift, {224, 81}},
    {"ctrl_home", 71, 0, enhanced | left_ctrl, {224, 119}},
    {"ctrl_up", 72, 0, enhanced | right_ctrl, {224, 141}},
    {"ctrl_page_up", 73, 0, enhanced | left_ctrl, {224, 134}},
    {"ctrl_end", 79, 0, enhanced | left_ctrl, {224, 117}},
    {"ctrl_down", 80, 0, enhanced | left_ctrl, {224, 145}},
    {"ctrl_page_down", 81, 0, enhanced | left_ctrl, {224, 118}},
    {"alt_home", 71, 0, enhanced | left_alt, {0, 151}},
    {"alt_up", 72, 0, enhanced | right_alt, {0, 152}},
    {"alt_page_up", 73, 0, enhanced | left_alt, {0, 153}},
    {"alt_end", 79, 0, enhanced | left_alt, {0, 159}},
    {"alt_down", 80, 0, enhanced | left_alt, {0, 160}},
    {"alt_page_down", 81, 0, enhanced | left_alt, {0, 161}},
    {"alt_beats_ctrl_and_shift", 71, 0, enhanced | left_alt | left_ctrl | shift, {0, 151}},
    {"ctrl_beats_shift", 71, 0, enhanced | left_ctrl | shift, {224, 119}},
    {"keypad_home", 71, 0, 0, {0, 71}},
    {"keypad_up", 72, 0, 0, {0, 72}},
    {"keypad_page_up", 73, 0, 0, {0, 73}},
    {"keypad_end", 79, 0, 0, {0, 79}},
    {"keypad_down", 80, 0, 0, {0, 80}},
    {"keypad_page_down", 81, 0, 0, {0, 81}},
    {"ctrl_keypad_home", 71, 0, left_ctrl, {0, 119}},
    {"ctrl_keypad_up", 72, 0, left_ctrl, {0, 141}},
    {"ctrl_keypad_page_up", 73, 0, left_ctrl, {0, 132}},
    {"ctrl_keypad_end", 79, 0, left_ctrl, {0, 117}},
    {"ctrl_keypad_down", 80, 0, left_ctrl, {0, 145}},
    {"ctrl_keypad_page_down", 81, 0, left_ctrl, {0, 118}},
    {"shift_keypad_home_gives_nothing", 71, 0, shift, {}},
    {"alt_keypad_page_down_gives_nothing", 81, 0, left_alt, {}},
    {"numlock_keypad_7", 71, '7', numlock_on, {55}},
    {"numlock_keypad_3", 81, '3', numlock_on, {51}},
    {"f1", 59, 0, 0, {0, 59}},
    {"f10", 68, 0, 0, {0, 68}},
    {"f11", 87, 0, 0, {224, 133}},
    {"f12", 88, 0, 0, {224, 134}},
    {"typed_224_is_one_code", 40, static_cast<char>(224), 0, {224}},
    {"shift_alone", 42, 0, shift, {}},
    {"ctrl_alone", 29, 0, left_ctrl, {}},
    {"right_ctrl_alone", 29, 0, right_ctrl | enhanced, {}},
    {"alt_alone", 56, 0, left_alt, {}},
    {"capslock_alone", 58, 0, 0x0080, {}},
    {"numlock_alone", 69, 0, enhanced | numlock_on, {}},
    {"scan_code_beyond_table", 200, 0, 0, {}},
    // No scan code: the key that the virtual-key code names on a standard keyboard, the navigation
    // block as its dedicated keys, with or without the enhanced flag.
    {"home_scan_0", 0, 0, 0, {224, 71}, 0x24},
    {"up_scan_0", 0, 0, 0, {224, 72}, 0x26},
    {"page_up_scan_0", 0, 0, 0, {224, 73}, 0x21},
    {"left_scan_0", 0, 0, 0, {224, 75}, 0x25},
    {"right_scan_0", 0, 0, 0, {224, 77}, 0x27},
    {"end_scan_0", 0, 0, 0, {224, 79}, 0x23},
    {"down_scan_0", 0, 0, 0, {224, 80}, 0x28},
    {"page_down_scan_0", 0, 0, 0, {224, 81}, 0x22},
    {"insert_scan_0", 0, 0, 0, {224, 82}, 0x2D},
    {"delete_scan_0", 0, 0, 0, {224, 83}, 0x2E},
    {"page_down_scan_0_enhanced", 0, 0, enhanced, {224, 81}, 0x22},
    {"shift_home_scan_0", 0, 0, shift, {224, 71}, 0x24},
    {"ctrl_page_down_scan_0", 0, 0, left_ctrl, {224, 118}, 0x22},
    {"alt_up_scan_0", 0, 0, right_alt, {0, 152}, 0x26},
    {"f1_scan_0", 0, 0, 0, {0, 59}, 0x70},
    {"f10_scan_0", 0, 0, 0, {0, 68}, 0x79},
    {"f11_scan_0", 0, 0, 0, {224, 133}, 0x7A},
    {"f12_scan_0", 0, 0, 0, {224, 134}, 0x7B},
    {"shift_f2_scan_0", 0, 0, shift, {0, 85}, 0x71},
    {"escape_scan_0", 0, 27, 0, {27}, 0x1B},
    {"letter_scan_0", 0, 'a', 0, {'a'}, 0x41},
    {"shift_alone_scan_0", 0, 0, shift, {}, 0x10},
    {"no_virtual_key_scan_0", 0, 0, 0, {}, 0},
    {"key_not_in_the_table_scan_0", 0, 0, 0, {}, 0x41},
    // A scan code decodes as it always did, whatever the virtual-key code says.
    {"scan_code_wins_over_virtual_key", 30, 0, 0, {}, 0x22},
    // Navigation keys that carry a scan code but no enhanced flag, as a pseudoconsole may queue them,
    // are the keypad's.
    {"keypad_page_down_with_its_virtual_key", 81, 0, 0, {0, 81}, 0x22},
    {"keypad_home_with_its_virtual_key", 71, 0, 0, {0, 71}, 0x24},
    {"keypad_down_with_its_virtual_key", 80, 0, 0, {0, 80}, 0x28},
};

class KeyTable : public ::testing::TestWithParam<key_case> {};

TEST_P(KeyTable, Codes)
{
    const key_case& c = GetParam();
    fake::reset();
    EXPECT_EQ(codes_of(fake::key_down(c.virtual_key, c.scan, c.character, c.state)), c.codes);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeyTable, ::testing::ValuesIn(key_cases),
                         [](const ::testing::TestParamInfo<key_case>& info) { return info.param.name; });

TEST(ReadKey, DropsEventsThatAreNoKeyPress)
{
    fake::reset();
    const sys::input_record a = fake::key_down(0x41, 30, 'a');
    fake::the.input = {fake::key_up(a),
                       fake::other_event(sys::mouse_event),
                       fake::other_event(sys::focus_event),
                       fake::other_event(sys::menu_event),
                       fake::other_event(sys::window_buffer_size_event),
                       fake::key_down(0x10, 42, 0, shift)};
    EXPECT_EQ(key_pending(), 0);
    EXPECT_EQ(fake::the.input.size(), 6u);  // looking consumes nothing
    fake::then_type({a});
    EXPECT_EQ(read_key(), 'a');
    EXPECT_TRUE(fake::the.input.empty());
}

TEST(ReadKey, ARepeatedKeyGivesOneCode)
{
    fake::reset();
    sys::input_record held = fake::key_down(0x41, 30, 'a');
    held.key.repeat_count = 5;
    fake::the.input = {held, fake::key_down(0x42, 48, 'b')};
    EXPECT_EQ(read_key(), 'a');
    EXPECT_EQ(read_key(), 'b');
}

// The input mode during read_key: 0, so that keys come as key records with no line editing and
// Ctrl+C comes as a key, unless it could never be put back; key_pending leaves it alone.
struct read_mode_case {
    const char* name;
    std::uint32_t callers_mode;
    bool get_mode_fails;
    bool handler_fails;
    std::uint32_t mode_while_reading;
};

void PrintTo(const read_mode_case& c, std::ostream* os)
{
    *os << c.name;
}

const read_mode_case read_mode_cases[] = {
    {"zero_only_while_reading", 0x1F7, false, false, 0},
    {"zero_also_from_virtual_terminal_input", 0x3F7, false, false, 0},
    // A mode that cannot be read could never be put back: the read leaves it as it is.
    {"a_mode_that_cannot_be_read_is_left_as_it_is", 0x1F7, true, false, 0x1F7},
    // Nor could one with no control handler, if Ctrl+Break came during the read.
    {"no_control_handler_no_change", 0x1F7, false, true, 0x1F7},
};

class ReadKeyInputMode : public ::testing::TestWithParam<read_mode_case> {};

TEST_P(ReadKeyInputMode, WhileReadingAndAfter)
{
    const read_mode_case& c = GetParam();
    fake::reset();
    fake::the.input_mode = c.callers_mode;
    fake::the.get_mode_fails = c.get_mode_fails;
    fake::the.ctrl_handler_fails = c.handler_fails;
    fake::the.input = {fake::key_down(0x41, 30, 'a')};
    EXPECT_EQ(key_pending(), 1);
    EXPECT_EQ(fake::the.input_mode, c.callers_mode);
    fake::then_press(fake::key::page_down);
    EXPECT_EQ(read_key(), 'a');
    EXPECT_EQ(read_key(), 224);
    EXPECT_EQ(read_key(), 81);  // from the push-back: no read of the console
    EXPECT_EQ(fake::the.mode_seen_by_read, (std::vector<std::uint32_t>{c.mode_while_reading, c.mode_while_reading}));
    EXPECT_EQ(fake::the.input_mode, c.callers_mode);
    if (c.mode_while_reading != 0) {
        EXPECT_TRUE(fake::the.modes_set.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadKeyInputMode, ::testing::ValuesIn(read_mode_cases),
                         [](const ::testing::TestParamInfo<read_mode_case>& info) { return info.param.name; });

// Ctrl+C pressed while the read waits: a key, not the event that would end the process.
TEST(ReadKey, CtrlCIsAKeyWhileReading)
{
    fake::reset();
    fake::then_control(sys::ctrl_c_event);
    int code = -2;
    try {
        code = read_key();
    } catch (const fake::exited& e) {
        ADD_FAILURE() << "Ctrl+C during the read ended the process with status " << e.status;
    }
    EXPECT_EQ(code, 3);
    ASSERT_EQ(fake::the.controls_raised.size(), 1u);
    EXPECT_TRUE(fake::the.controls_raised[0].as_key);
}

TEST(ReadKey, FailuresGiveMinusOneAndRestoreTheMode)
{
    fake::reset();
    fake::the.input_mode = 0x7;
    fake::the.read_fails = true;
    EXPECT_EQ(read_key(), -1);
    EXPECT_EQ(fake::the.input_mode, 0x7u);

    fake::reset();
    fake::the.conin_opens = false;
    EXPECT_EQ(read_key(), -1);
    EXPECT_EQ(key_pending(), 0);
    fake::the.conin_opens = true;
    EXPECT_EQ(read_key(), -1);  // a failed open is final
    EXPECT_EQ(fake::the.conin_opens_tried, 1);
}

TEST(KeyPending, FailuresToLookAnswerZero)
{
    for (int which = 0; which < 2; ++which) {
        fake::reset();
        fake::the.input = {fake::key_down(0x41, 30, 'a')};
        (which == 0 ? fake::the.count_fails : fake::the.peek_fails) = true;
        EXPECT_EQ(key_pending(), 0);
    }
}

// Records that give no key, of every kind, cycled: what piles up while a prompt waits.
std::vector<sys::input_record> no_keys(std::size_t count)
{
    const sys::input_record a = fake::key_down(0x41, 30, 'a');
    const sys::input_record kinds[] = {fake::other_event(sys::mouse_event), fake::key_up(a),
                                       fake::other_event(sys::focus_event), fake::key_down(0x10, 42, 0, shift),
                                       fake::other_event(sys::window_buffer_size_event),
                                       fake::other_event(sys::menu_event)};
    std::vector<sys::input_record> records;
    for (std::size_t i = 0; i < count; ++i)
        records.push_back(kinds[i % (sizeof kinds / sizeof kinds[0])]);
    return records;
}

// However many records that give no key come first, a key behind them is seen; only such records are
// taken out of the queue, in the caller's input mode, and the key itself stays for read_key.
TEST(KeyPending, SeesAKeyBehindAnyNumberOfOtherRecords)
{
    std::vector<std::size_t> counts;
    for (std::size_t count = 0; count <= 300; ++count)
        counts.push_back(count);
    counts.push_back(5000);
    for (std::size_t count : counts) {
        SCOPED_TRACE("records ahead: " + std::to_string(count));
        fake::reset();
        std::vector<sys::input_record> queued = no_keys(count);
        fake::the.input.assign(queued.begin(), queued.end());
        EXPECT_EQ(key_pending(), 0);
        for (const sys::input_record& r : fake::press(fake::key::letter_a)) {
            queued.push_back(r);
            fake::the.input.push_back(r);
        }
        EXPECT_EQ(key_pending(), 1);
        // What is left is the queue's tail, the key's press and release included.
        const std::vector<sys::input_record> left(fake::the.input.begin(), fake::the.input.end());
        ASSERT_GE(left.size(), 2u);
        EXPECT_EQ(std::memcmp(left.data(), queued.data() + (queued.size() - left.size()), left.size() * sizeof left[0]), 0);
        EXPECT_TRUE(fake::the.modes_set.empty());
        EXPECT_EQ(read_key(), 'a');
    }
}

// Neither the room for one look nor the look grows with the queue.
TEST(KeyPending, LooksAtTheQueueInBoundedChunks)
{
    std::uint32_t rooms[2] = {};
    const std::size_t counts[2] = {5000, 50000};
    for (int i = 0; i < 2; ++i) {
        fake::reset();
        const std::vector<sys::input_record> ahead = no_keys(counts[i]);
        fake::the.input.assign(ahead.begin(), ahead.end());
        fake::the.input.push_back(fake::key_down(0x1B, 1, 27));
        EXPECT_EQ(key_pending(), 1);
        rooms[i] = fake::the.largest_peek_room;
    }
    EXPECT_GT(rooms[0], 0u);
    EXPECT_LT(rooms[0], counts[0]);
    EXPECT_EQ(rooms[0], rooms[1]);
}

// A look reads records out only to see past them: a queue that one look copies whole stays as it is,
// and the records of the last look stay queued, so that reading goes no further than seeing needs.
TEST(KeyPending, ReadsOutOnlyRecordsThatOthersStandBehind)
{
    for (std::size_t count = 1; count <= 300; ++count) {
        SCOPED_TRACE("records: " + std::to_string(count));
        fake::reset();
        const std::vector<sys::input_record> queued = no_keys(count);
        fake::the.input.assign(queued.begin(), queued.end());
        EXPECT_EQ(key_pending(), 0);
        EXPECT_FALSE(fake::the.input.empty());
        if (count <= fake::the.largest_peek_room) {
            EXPECT_TRUE(fake::the.records_read.empty());
            EXPECT_EQ(fake::the.input.size(), count);
        }
    }
}

// Another program reads the same console, or something flushes its input, after a look has copied
// records that give no key and before they are read out: the look reads out only what is still
// queued, so it does not wait for the user, who types later.
TEST(KeyPending, DoesNotWaitWhenTheQueueShrinksAfterTheLook)
{
    const std::size_t all = 1000;
    for (std::size_t moves : {65u, 100u, 200u}) {
        for (std::size_t taken : {std::size_t{1}, std::size_t{50}, std::size_t{64}, all}) {
            SCOPED_TRACE(std::to_string(moves) + " mouse moves, another reader takes " + std::to_string(taken));
            fake::reset();
            const std::vector<sys::input_record> queued = fake::mouse_moves(moves);
            fake::the.input.assign(queued.begin(), queued.end());
            fake::the.taken_away = {fake::input_call::peek, 1, taken};
            fake::then_press(fake::key::letter_a);
            try {
                EXPECT_EQ(key_pending(), 0);
            } catch (const fake::hung& h) {
                ADD_FAILURE() << h.what();
            }
            EXPECT_TRUE(fake::the.snapshots.empty()) << "key_pending waited for the user";
            EXPECT_EQ(fake::the.script.size(), 1u);
            EXPECT_EQ(read_key(), 'a');
        }
    }
}

// What a look reads out is decoded: a key that it took after all, because the queue changed between
// the look and the read, is kept for read_key and not lost. Another reader takes part of the mouse
// moves after the look, so that the read reaches ESC behind them; or it empties the queue in the
// instant between the look's last count and its read, which then waits and takes what the user types.
TEST(KeyPending, KeepsAKeyThatAReadOutTakes)
{
    const struct {
        const char* name;
        fake::input_taken_away taken_away;
        std::vector<sys::input_record> queued;
        std::vector<sys::input_record> typed_later;
        std::vector<int> codes;
    } cases[] = {
        {"ESC behind the moves that the read reaches", {fake::input_call::peek, 1, 50},
         fake::mouse_moves(100, fake::press(fake::key::escape)), {}, {27}},
        {"Page Down behind the moves that the read reaches", {fake::input_call::peek, 1, 50},
         fake::mouse_moves(100, fake::press(fake::key::page_down)), {}, {224, 81}},
        {"a key typed while the read waits", {fake::input_call::count, 2, 1000}, fake::mouse_moves(100),
         fake::press(fake::key::letter_a), {'a'}},
        {"two keys typed while the read waits", {fake::input_call::count, 2, 1000}, fake::mouse_moves(100),
         fake::mouse_moves(3, {fake::key_down(0x41, 30, 'a'), fake::key_down(0x1B, 1, 27)}), {'a', 27}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::the.input.assign(c.queued.begin(), c.queued.end());
        fake::the.taken_away = c.taken_away;
        if (!c.typed_later.empty())
            fake::then_type(c.typed_later);
        std::vector<int> codes;
        while (codes.size() <= c.codes.size() && key_pending() == 1)
            codes.push_back(read_key());
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(fake::the.records_taken_away.size(), std::min<std::size_t>(c.taken_away.records, 100));
        // The keys came out of the queue with the read-out, in the caller's mode; read_key did not read them.
        ASSERT_FALSE(fake::the.mode_seen_by_read.empty());
        EXPECT_EQ(fake::the.mode_seen_by_read.back(), 0x1F7u);
    }
}

// A console that copies fewer records than asked into a look: the look goes on after it as after a
// whole one, and the key behind the records is seen at once.
TEST(KeyPending, SeesAKeyWhenThePeekHandsOverFewerThanAsked)
{
    for (std::uint32_t most : {1u, 3u, 31u, 32u, 63u}) {
        for (std::size_t moves : {0u, 1u, 31u, 32u, 40u, 63u, 64u, 65u, 100u, 1000u}) {
            SCOPED_TRACE("at most " + std::to_string(most) + " per peek, " + std::to_string(moves) + " mouse moves");
            fake::reset();
            fake::the.peek_hands_over_at_most = most;
            const std::vector<sys::input_record> queued = fake::mouse_moves(moves);
            fake::the.input.assign(queued.begin(), queued.end());
            EXPECT_EQ(key_pending(), 0);
            for (const sys::input_record& r : fake::press(fake::key::escape))
                fake::the.input.push_back(r);
            EXPECT_EQ(key_pending(), 1);
            EXPECT_EQ(read_key(), 27);
            EXPECT_TRUE(fake::the.snapshots.empty());
        }
    }
}

// A read-out that fails, or that answers with no record, leaves the look unable to tell: the prompt's
// wait ends at once as after a failed count or peek, and read_key decides. Where reading fails for
// good, or gives nothing, that is -1 at once; where one read-out failed alone, read_key takes ESC from
// behind the mouse moves.
TEST(PromptForKey, AReadOutThatGetsNothingEndsTheWait)
{
    const struct {
        const char* name;
        bool read_fails;
        int read_fails_at;
        bool read_returns_nothing;
        int code;
        int sleeps;
    } cases[] = {
        {"reading fails", true, 0, false, -1, 0},
        {"reading gives no record", false, 0, true, -1, 0},
        {"the first read-out fails alone", false, 1, false, 27, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::the.read_fails = c.read_fails;
        fake::the.read_fails_at = c.read_fails_at;
        fake::the.read_returns_nothing = c.read_returns_nothing;
        if (c.read_fails_at == 0) {
            const std::vector<sys::input_record> queued = fake::mouse_moves(100);
            fake::the.input.assign(queued.begin(), queued.end());
        }
        fake::then_type(fake::mouse_moves(100, fake::press(fake::key::escape)));
        int code = -2;
        try {
            code = prompt_for_key("p");
        } catch (const fake::hung& h) {
            ADD_FAILURE() << h.what();
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(fake::the.sleeps, c.sleeps);
        EXPECT_EQ(fake::the.console_bytes, "p\n");
        EXPECT_EQ(key_pending(), 0);
    }
}

// A look that fails ends the prompt's wait as a key would: read_key, which waits, then takes the next
// key, so that ESC still answers; key_pending answers 0, so the drain of keys typed ahead ends. An
// empty queue needs no look: a failing peek ends the wait only once something is queued (here ESC,
// 500 ms on), while a failing count ends it at once.
TEST(PromptForKey, AFailedLookEndsTheWaitAndTheNextKeyAnswers)
{
    const struct {
        const char* name;
        bool fake::machine::*fails;
        int sleeps;
    } cases[] = {{"counting fails", &fake::machine::count_fails, 0}, {"peeking fails", &fake::machine::peek_fails, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::the.*c.fails = true;
        fake::the.script.push_back(fake::user_action{fake::press(fake::key::escape), 0, 500});
        EXPECT_EQ(prompt_for_key("p"), 27);
        EXPECT_EQ(fake::the.console_bytes, "p\n");
        EXPECT_EQ(fake::the.sleeps, c.sleeps);
        EXPECT_EQ(fake::the.mode_seen_by_read, std::vector<std::uint32_t>{0});
        EXPECT_EQ(fake::the.input_mode, 0x1F7u);
    }
}

// A console that reads its keyboard only once a program reads or waits on its input is asked once,
// as "CONIN$" opens, with a wait of no time: what was typed before then is seen by the first look.
TEST(KeyPending, AKeyboardReadOnlyOnceAskedIsAskedAsItOpens)
{
    fake::reset();
    fake::the.reads_keyboard_once_asked = true;
    for (const sys::input_record& r : fake::press(fake::key::letter_a))
        fake::the.typed_unread.push_back(r);
    EXPECT_EQ(key_pending(), 1);
    EXPECT_EQ(key_pending(), 1);
    EXPECT_EQ(fake::the.input_waits, 1);
    EXPECT_EQ(fake::the.clock_ms, 0u);
    EXPECT_EQ(read_key(), 'a');
    EXPECT_EQ(fake::the.input_waits, 1);
}

TEST(KeyPending, TrueWhileASecondCodeWaits)
{
    fake::reset();
    for (const auto& r : fake::press(fake::key::page_down))
        fake::the.input.push_back(r);
    EXPECT_EQ(read_key(), 224);
    fake::the.input.clear();
    EXPECT_EQ(key_pending(), 1);
    EXPECT_EQ(read_key(), 81);
    EXPECT_EQ(key_pending(), 0);
}

TEST(PromptForKey, DiscardsTypeAheadShowsTextPollsAndEndsTheLineBeforeReading)
{
    fake::reset(80, 25, 25);
    // A second code left over, and two keys typed ahead.
    for (const auto& r : fake::press(fake::key::page_down))
        fake::the.input.push_back(r);
    ASSERT_EQ(read_key(), 224);
    for (const auto& r : fake::press(fake::key::letter_a))
        fake::the.input.push_back(r);
    for (const auto& r : fake::press(fake::key::space))
        fake::the.input.push_back(r);
    fake::the.script.push_back(fake::user_action{fake::press(fake::key::escape), 0, 500});
    const std::size_t reads_before = fake::the.console_bytes_at_read.size();

    EXPECT_EQ(prompt_for_key("-- More (ESC quits) --"), 27);

    EXPECT_EQ(fake::the.console_bytes, "-- More (ESC quits) --\n");
    EXPECT_EQ(fake::row_text(0), "-- More (ESC quits) --");
    EXPECT_EQ(fake::the.cursor_y, 1);
    // The line feed was out before the key was taken from the console.
    EXPECT_EQ(fake::the.console_bytes_at_read.back(), fake::the.console_bytes.size());
    EXPECT_GT(fake::the.console_bytes_at_read.size(), reads_before);
    // Waited 500 ms in 50 ms naps.
    EXPECT_EQ(fake::the.sleep_lengths, std::vector<std::uint32_t>(10, 50));
    EXPECT_EQ(fake::the.input_mode, 0x1F7u);
}

TEST(PromptForKey, ReturnsTheLeadCodeAndLeavesTheSecond)
{
    fake::reset();
    fake::then_press(fake::key::page_down);
    EXPECT_EQ(prompt_for_key("p"), 224);
    EXPECT_EQ(key_pending(), 1);
    EXPECT_EQ(read_key(), 81);
}

TEST(PromptForKey, ASecondCodeNotReadIsDroppedByTheNextPrompt)
{
    fake::reset();
    fake::then_type({fake::key_down(0x22, 81, 0)});  // keypad Page Down, NumLock off
    EXPECT_EQ(prompt_for_key("p"), 0);
    fake::then_press(fake::key::escape);
    EXPECT_EQ(prompt_for_key("p"), 27);
}

TEST(PromptForKey, NoTextWritesOnlyTheLineFeed)
{
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        fake::reset();
        fake::then_press(fake::key::letter_a);
        EXPECT_EQ(prompt_for_key(text), 'a');
        EXPECT_EQ(fake::the.console_bytes, "\n");
    }
}

TEST(PromptForKey, ModifiersReleasesAndMouseDoNotEndTheWait)
{
    fake::reset();
    const sys::input_record a = fake::key_down(0x41, 30, 'a');
    fake::then_type({fake::key_down(0x10, 42, 0, shift)});
    fake::then_type({fake::other_event(sys::mouse_event), fake::key_up(a)});
    fake::then_type({fake::key_down(0x11, 29, 0, left_ctrl)});
    fake::then_type({a});
    EXPECT_EQ(prompt_for_key("p"), 'a');
    EXPECT_EQ(fake::the.sleeps, 4);
}

TEST(PromptForKey, WithoutAKeyboardAnswersAtOnce)
{
    fake::reset();
    fake::the.conin_opens = false;
    EXPECT_EQ(prompt_for_key("p"), -1);
    EXPECT_EQ(fake::the.sleeps, 0);
    EXPECT_EQ(fake::the.console_bytes, "p\n");
}

}  // namespace
