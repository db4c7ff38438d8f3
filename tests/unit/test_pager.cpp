// The help pager: what each screen holds for each window height and key, read off the fake console.
#include "console.h"
#include "fake_system.h"
#include "help.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

const std::string more_prompt = "-- More (ESC quits) --";
const std::string end_prompt = "-- End - ESC to Close --";

// A screen that starts on a cleared console: help lines first..last (none when first > last),
// then the More prompt or the End prompt.
struct screen {
    int first;
    int last;
    bool ends_with_more;
};

const screen end_alone = {40, 39, false};

std::vector<std::string> rows_of(const screen& s)
{
    std::vector<std::string> rows;
    for (int line = s.first; line <= s.last; ++line)
        rows.push_back(help_line(line));
    rows.push_back(s.ends_with_more ? more_prompt : end_prompt);
    return rows;
}

// One screen per page of p lines from `from` on, with More prompts, then the End prompt alone.
std::vector<screen> pages_of(int from, int p)
{
    std::vector<screen> screens;
    for (int first = from; first < 40; first += p)
        screens.push_back({first, first + p - 1, true});
    screens.push_back(end_alone);
    return screens;
}

int run_help(int window_rows, const std::vector<fake::key>& keys, int buffer_rows = 300)
{
    fake::reset(80, buffer_rows, window_rows);
    for (fake::key k : keys)
        fake::then_press(k);
    return fake::run({"/?"});
}

void expect_screens(const std::vector<screen>& expected)
{
    ASSERT_EQ(fake::the.snapshots.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(fake::the.snapshots[i], rows_of(expected[i])) << "screen " << i;
}

struct height_case {
    const char* name;
    int window_rows;
    std::vector<screen> page_down_screens;  // Page Down at every More prompt
    screen after_end_key;                   // End at the first More prompt
    int start_line_after_up;                // Up at the End prompt
};

void PrintTo(const height_case& c, std::ostream* os)
{
    *os << c.name;
}


const height_case height_cases[] = {
    {"rows_42", 42, {{0, 39, true}, end_alone}, end_alone, 0},
    {"rows_60", 60, {{0, 39, true}, end_alone}, end_alone, 0},
    {"rows_41", 41, {{0, 38, true}, {39, 39, false}}, {39, 39, false}, 0},
    {"rows_25", 25, {{0, 22, true}, {23, 39, false}}, {23, 39, false}, 0},
    {"rows_24", 24, {{0, 21, true}, {22, 39, false}}, {22, 39, false}, 0},
    {"rows_22", 22, {{0, 19, true}, {20, 39, true}, end_alone}, end_alone, 20},
    {"rows_21", 21, {{0, 18, true}, {19, 37, true}, {38, 39, false}}, {38, 39, false}, 19},
    {"rows_17", 17, {{0, 14, true}, {15, 29, true}, {30, 39, false}}, {30, 39, false}, 15},
    {"rows_12", 12, pages_of(0, 10), end_alone, 30},
    {"rows_7", 7, pages_of(0, 5), end_alone, 35},
    {"rows_3", 3, [] { auto s = pages_of(1, 1); s[0].first = 0; return s; }(), end_alone, 39},
    {"rows_1", 1, [] { auto s = pages_of(1, 1); s[0].first = 0; return s; }(), end_alone, 41},
};

class WindowHeights : public ::testing::TestWithParam<height_case> {};

TEST_P(WindowHeights, PageDownAtEveryMorePrompt)
{
    const height_case& c = GetParam();
    std::vector<fake::key> keys(c.page_down_screens.size() - 1, fake::key::page_down);
    keys.push_back(fake::key::escape);
    EXPECT_EQ(run_help(c.window_rows, keys), 0);
    expect_screens(c.page_down_screens);
}

TEST_P(WindowHeights, EndAtTheFirstMorePrompt)
{
    const height_case& c = GetParam();
    EXPECT_EQ(run_help(c.window_rows, {fake::key::end, fake::key::escape}), 0);
    expect_screens({c.page_down_screens[0], c.after_end_key});
}

TEST_P(WindowHeights, UpAtTheEndPromptStartsTheNextPassThere)
{
    const height_case& c = GetParam();
    std::vector<fake::key> keys(c.page_down_screens.size() - 1, fake::key::page_down);
    keys.push_back(fake::key::up);
    keys.push_back(fake::key::escape);
    EXPECT_EQ(run_help(c.window_rows, keys), 0);
    const std::vector<std::string>& next = fake::the.snapshots.back();
    if (c.start_line_after_up >= 40)
        EXPECT_EQ(next, rows_of(end_alone));
    else
        EXPECT_EQ(next.front(), help_line(c.start_line_after_up));
}

INSTANTIATE_TEST_SUITE_P(Table, WindowHeights, ::testing::ValuesIn(height_cases),
                         [](const ::testing::TestParamInfo<height_case>& info) { return info.param.name; });

TEST(Pager, FirstScreenOfAnEightyByTwentyFiveWindow)
{
    fake::reset(80, 25, 25);
    fake::the.attribute = 0x1E;
    fake::then_press(fake::key::escape);
    EXPECT_EQ(fake::run({"/?"}), 0);

    EXPECT_EQ(fake::row_raw(0).substr(0, 79), std::string(help_line(0)) + std::string(79 - std::string(help_line(0)).size(), ' '));
    for (int x = 0; x < 79; ++x)
        EXPECT_EQ(fake::attribute_at(x, 0), 0x4F) << x;
    EXPECT_EQ(fake::attribute_at(79, 0), 0x1E);  // cleared in the attribute the console had
    for (int line = 1; line <= 22; ++line)
        EXPECT_EQ(fake::row_text(line), help_line(line)) << line;
    EXPECT_EQ(fake::attribute_at(0, 2), 0x07);
    EXPECT_EQ(fake::row_text(23), more_prompt);
    EXPECT_EQ(fake::row_text(24), "");
    EXPECT_EQ(fake::attribute_at(0, 24), 0x1E);
    // ESC leaves the prompt and the cursor at the start of its row.
    EXPECT_EQ(fake::the.cursor_x, 0);
    EXPECT_EQ(fake::the.cursor_y, 23);
    EXPECT_EQ(fake::the.window_top, 0);
}

TEST(Pager, EndPromptColoursAndWhereEscLeavesTheCursor)
{
    fake::reset(80, 25, 25);
    fake::then_press(fake::key::page_down);
    fake::then_press(fake::key::escape);
    EXPECT_EQ(fake::run({"/?"}), 0);

    // Lines 23 to 39 on rows 0 to 16, the End prompt on row 17.
    EXPECT_EQ(fake::row_text(0), help_line(23));
    EXPECT_EQ(fake::row_text(17), end_prompt);
    for (int x = 0; x < 24; ++x)
        EXPECT_EQ(fake::attribute_at(x, 17), 0x70) << x;
    EXPECT_EQ(fake::attribute_at(24, 17), 0x07);
    EXPECT_EQ(fake::the.attribute, 0x07);
    EXPECT_EQ(fake::the.cursor_x, 24);
    EXPECT_EQ(fake::the.cursor_y, 16);
}

TEST(Pager, EscAtAnEndPromptOnTheTopRowLeavesTheCursorThere)
{
    EXPECT_EQ(run_help(42, {fake::key::page_down, fake::key::escape}), 0);
    EXPECT_EQ(fake::row_text(0), end_prompt);
    EXPECT_EQ(fake::the.cursor_y, 0);
    EXPECT_EQ(fake::the.cursor_x, 24);
}

TEST(Pager, AttributesFromTheArguments)
{
    struct {
        short title;
        short a;
        short b;
        std::uint16_t title_attribute;
        std::uint16_t body_attribute;
    } cases[] = {{0x40, 7, 0, 0x4F, 0x07}, {0x90, 0x01, 0x10, 0x90, 0x11}, {0x20, 0, 0, 0x2F, 0x00}};
    for (const auto& c : cases) {
        fake::reset(80, 25, 25);
        fake::then_press(fake::key::escape);
        try {
            help_show(c.title, c.a, c.b);
        } catch (const fake::exited& e) {
            EXPECT_EQ(e.status, 0);
        }
        EXPECT_EQ(fake::attribute_at(0, 0), c.title_attribute);
        EXPECT_EQ(fake::attribute_at(0, 2), c.body_attribute);
        // Title, body, and at ESC the console's own 0x07 back.
        EXPECT_EQ(fake::the.attributes_set, (std::vector<std::uint16_t>{c.title_attribute, c.body_attribute, 0x07}));
    }
}

TEST(Pager, LaterClearsUseTheLastAttributeSet)
{
    fake::reset(80, 25, 25);
    fake::the.attribute = 0x1E;
    fake::then_press(fake::key::page_down);
    fake::then_press(fake::key::escape);
    fake::run({"/?"});
    EXPECT_EQ(fake::attribute_at(79, 24), 0x07);
}

TEST(MorePromptKeys, HomeAndUpGoBack)
{
    // Page height 5: prompts after lines 4, 9, 14, ...
    EXPECT_EQ(run_help(7, {fake::key::page_down, fake::key::page_down, fake::key::up, fake::key::home,
                           fake::key::page_up, fake::key::escape}),
              0);
    expect_screens({{0, 4, true}, {5, 9, true}, {10, 14, true}, {5, 9, true}, {0, 4, true}, {0, 4, true}});
}

TEST(MorePromptKeys, DownIsPageDown)
{
    EXPECT_EQ(run_help(12, {fake::key::down, fake::key::down, fake::key::escape}), 0);
    expect_screens({{0, 9, true}, {10, 19, true}, {20, 29, true}});
}

TEST(MorePromptKeys, UpWithPageHeightOneShowsOneLineBack)
{
    EXPECT_EQ(run_help(3, {fake::key::page_down, fake::key::up, fake::key::up, fake::key::escape}), 0);
    expect_screens({{0, 1, true}, {2, 2, true}, {1, 1, true}, {0, 1, true}});
}

TEST(MorePromptKeys, AnOrdinaryKeyGoesOnOverThePromptRow)
{
    fake::reset(80, 300, 25);
    fake::then_press(fake::key::space);
    fake::then_press(fake::key::escape);
    EXPECT_EQ(fake::run({"/?"}), 0);
    // Line 23 (":win_64") overwrote the start of the prompt and left the rest of it.
    EXPECT_EQ(fake::row_text(23), ":win_64 (ESC quits) --");
    EXPECT_EQ(fake::row_text(24), help_line(24));
    EXPECT_EQ(fake::row_text(39), help_line(39));
    EXPECT_EQ(fake::row_text(40), end_prompt);
    EXPECT_EQ(fake::the.snapshots.size(), 2u);
}

TEST(MorePromptKeys, ANavigationKeyWithCtrlGoesOnWithoutClearing)
{
    fake::reset(80, 300, 25);
    fake::then_press(fake::key::page_down, 0x0008);
    fake::then_press(fake::key::escape);
    EXPECT_EQ(fake::run({"/?"}), 0);
    EXPECT_EQ(fake::row_text(0), help_line(0));
    EXPECT_EQ(fake::row_text(23), ":win_64 (ESC quits) --");
}

TEST(MorePromptKeys, AWindowResizedAtAPromptTakesEffectFromTheNextLine)
{
    fake::reset(80, 300, 25);
    fake::then_resize(12);
    fake::then_press(fake::key::page_down);
    fake::then_press(fake::key::escape);
    EXPECT_EQ(fake::run({"/?"}), 0);
    // Page Down was taken with the old height (23), the next prompt came with the new one (10).
    ASSERT_EQ(fake::the.snapshots.size(), 3u);
    EXPECT_EQ(fake::the.snapshots[2], rows_of({23, 29, true}));
}

TEST(MorePromptKeys, AFunctionKeyGoesOnAndItsSecondCodeAnswersTheEndPrompt)
{
    // F1 gives 0 then 59: the 59 is still waiting when the End prompt reads its key, and starts
    // a new pass from line 0 without waiting.
    EXPECT_EQ(run_help(25, {fake::key::f1, fake::key::escape}), 0);
    ASSERT_EQ(fake::the.snapshots.size(), 2u);
    EXPECT_EQ(fake::the.snapshots[1], rows_of({0, 22, true}));
}

TEST(MorePromptKeys, TheNextMorePromptDropsALeftOverSecondCode)
{
    EXPECT_EQ(run_help(12, {fake::key::f1, fake::key::page_down, fake::key::escape}), 0);
    ASSERT_EQ(fake::the.snapshots.size(), 3u);
    EXPECT_EQ(fake::the.snapshots[2], rows_of({20, 29, true}));
}

TEST(TypeAhead, DroppedAtAMorePromptTakenAtTheEndPrompt)
{
    // Page height 10: ESC typed with the Page Down is dropped by the next More prompt.
    fake::reset(80, 300, 12);
    std::vector<sys::input_record> keys = fake::press(fake::key::page_down);
    for (const auto& r : fake::press(fake::key::escape))
        keys.push_back(r);
    fake::then_type(keys);
    fake::then_press(fake::key::escape);
    EXPECT_EQ(fake::run({"/?"}), 0);
    EXPECT_EQ(fake::the.snapshots.size(), 2u);

    // Page height 23: the "a" typed with the Page Down answers the End prompt: a new pass.
    fake::reset(80, 300, 25);
    keys = fake::press(fake::key::page_down);
    for (const auto& r : fake::press(fake::key::letter_a))
        keys.push_back(r);
    fake::then_type(keys);
    fake::then_press(fake::key::escape);
    EXPECT_EQ(fake::run({"/?"}), 0);
    ASSERT_EQ(fake::the.snapshots.size(), 2u);
    EXPECT_EQ(fake::the.snapshots[1], rows_of({0, 22, true}));
}

TEST(EndPromptKeys, HomeRestartsAtTheTopAndOtherKeysAtTheStartLine)
{
    // Page height 10: Up at the End prompt moves the start to 30; a space keeps it; Home resets it.
    EXPECT_EQ(run_help(12, {fake::key::end, fake::key::page_up, fake::key::page_down, fake::key::space,
                            fake::key::page_down, fake::key::home, fake::key::escape}),
              0);
    expect_screens(
        {{0, 9, true}, end_alone, {30, 39, true}, end_alone, {30, 39, true}, end_alone, {0, 9, true}});
}

TEST(EndPromptKeys, EndAndDownKeepTheStartLine)
{
    EXPECT_EQ(run_help(25, {fake::key::end, fake::key::down, fake::key::end, fake::key::escape}), 0);
    expect_screens({{0, 22, true}, {23, 39, false}, {0, 22, true}, {23, 39, false}});
}

TEST(Pager, TwoRowWindowPagesOneLineAtATime)
{
    EXPECT_EQ(run_help(2, {fake::key::page_down, fake::key::end, fake::key::up, fake::key::escape}), 0);
    expect_screens({{0, 1, true}, {2, 2, true}, end_alone, {39, 39, true}});
}

TEST(Pager, NegativePageHeightUpMovesForward)
{
    // A one-row window: page height -1; Up at the prompt after line 3 goes on at line 6.
    EXPECT_EQ(run_help(1, {fake::key::page_down, fake::key::page_down, fake::key::up, fake::key::escape}), 0);
    expect_screens({{0, 1, true}, {2, 2, true}, {3, 3, true}, {6, 6, true}});
}

std::string redirected_pass()
{
    std::string bytes;
    for (int line = 1; line < 40; ++line)
        bytes += std::string(help_line(line)) + "\r\r\n";
    return bytes;
}

TEST(Redirected, LinesGoToTheFileAndTheTitleAndPromptsToTheConsole)
{
    fake::reset(80, 300, 25);
    fake::the.stdout_is = fake::stdout_kind::file;
    for (int i = 0; i < 20; ++i)
        fake::then_press(fake::key::page_down);
    fake::then_press(fake::key::escape);
    EXPECT_EQ(fake::run({"/?"}), 0);

    EXPECT_EQ(fake::the.stdout_file, redirected_pass() + end_prompt);
    std::string console = help_line(0);
    console += std::string(79 - console.size(), ' ') + "\n";
    for (int i = 0; i < 20; ++i)
        console += more_prompt + "\n";
    EXPECT_EQ(fake::the.console_bytes, console);
    EXPECT_EQ(fake::row_text(1), more_prompt);
    EXPECT_EQ(fake::row_text(20), more_prompt);
}

TEST(Redirected, UpAtTheEndPromptOnlyShowsTheEndPromptUntilHome)
{
    fake::reset(80, 300, 25);
    fake::the.stdout_is = fake::stdout_kind::file;
    for (int i = 0; i < 20; ++i)
        fake::then_press(fake::key::page_down);
    fake::then_press(fake::key::up);
    fake::then_press(fake::key::space);
    fake::then_press(fake::key::home);
    fake::then_press(fake::key::escape);  // at the first More prompt of the new pass
    EXPECT_EQ(fake::run({"/?"}), 0);
    EXPECT_EQ(fake::the.stdout_file,
              redirected_pass() + end_prompt + end_prompt + end_prompt + std::string(help_line(1)) + "\r\r\n");
}

TEST(NoKeyboard, TheHelpIsWrittenOnceAndEnds)
{
    fake::reset(80, 300, 25);
    fake::the.stdout_is = fake::stdout_kind::file;
    fake::the.conin_opens = false;
    EXPECT_EQ(fake::run({"/?"}), 0);
    EXPECT_EQ(fake::the.stdout_file, redirected_pass() + end_prompt);
    EXPECT_EQ(fake::the.sleeps, 0);
}

TEST(NoKeyboard, AFailingReadAlsoEndsTheHelp)
{
    fake::reset(80, 300, 25);
    fake::the.read_fails = true;
    fake::then_press(fake::key::space);  // seen by the poll, but never readable
    EXPECT_EQ(fake::run({"/?"}), 0);
    EXPECT_EQ(fake::row_text(17 + 23), end_prompt);
}

// Wine's console run straight in a terminal gives a program that only looks at its input no key at
// all: the help has it read the keyboard from the start, and its first More prompt takes keys.
TEST(ATerminalThatHoldsItsKeys, TheFirstMorePromptTakesThem)
{
    fake::reset(80, 300, 25);
    fake::the.reads_keyboard_once_asked = true;
    fake::then_press(fake::key::page_down);
    fake::then_press(fake::key::escape);
    EXPECT_EQ(fake::run({"/?"}), 0);
    expect_screens({{0, 22, true}, {23, 39, false}});
    EXPECT_EQ(fake::the.input_waits, 1);
}

// The help at its first More prompt gets mouse moves, then ESC, from a console that copies at most
// peek_at_most records into a look (0: as many as asked): runs that end there, and only there.
int run_moves_then_escape(std::size_t moves, bool escape_with_the_moves, std::uint32_t peek_at_most = 0)
{
    fake::reset(80, 300, 25);
    fake::the.peek_hands_over_at_most = peek_at_most;
    if (escape_with_the_moves) {
        fake::then_type(fake::mouse_moves(moves, fake::press(fake::key::escape)));
    } else {
        fake::then_type(fake::mouse_moves(moves));
        fake::then_press(fake::key::escape);
    }
    int status = -1;
    try {
        status = fake::run({"/?"});
    } catch (const fake::hung& h) {
        ADD_FAILURE() << h.what();
    }
    EXPECT_TRUE(fake::the.script.empty());
    EXPECT_EQ(fake::the.snapshots,
              std::vector<std::vector<std::string>>(escape_with_the_moves ? 1 : 2, rows_of({0, 22, true})));
    return status;
}

// Another program reads the same console, or something flushes its input: it takes some or all of the
// mouse moves right after any call of the help's on the console input before ESC comes. ESC still
// ends the help.
TEST(AnotherReader, EscStillEndsTheHelp)
{
    const std::size_t all = 1000;
    for (std::size_t moves : {64u, 65u, 100u, 200u}) {
        // The moments: each call on the console input that a run with no other reader made before ESC came.
        ASSERT_EQ(run_moves_then_escape(moves, false), 0);
        ASSERT_EQ(fake::the.input_calls_at_actions.size(), 2u);
        const std::array<int, 3> before_escape = fake::the.input_calls_at_actions[1];
        int runs_that_lost_moves = 0;
        for (fake::input_call after : {fake::input_call::count, fake::input_call::peek, fake::input_call::read}) {
            for (int nth = 1; nth <= before_escape[static_cast<std::size_t>(after)]; ++nth) {
                for (std::size_t taken : {std::size_t{1}, std::size_t{63}, std::size_t{64}, all}) {
                    SCOPED_TRACE(std::to_string(moves) + " mouse moves; after input call " +
                                 std::to_string(static_cast<int>(after)) + " number " + std::to_string(nth) +
                                 " another reader takes " + std::to_string(taken));
                    fake::reset(80, 300, 25);
                    const fake::input_taken_away taken_away = {after, nth, taken};
                    fake::then_type(fake::mouse_moves(moves));
                    fake::then_press(fake::key::escape);
                    fake::the.taken_away = taken_away;
                    int status = -1;
                    try {
                        status = fake::run({"/?"});
                    } catch (const fake::hung& h) {
                        ADD_FAILURE() << h.what();
                    }
                    EXPECT_EQ(status, 0);
                    EXPECT_TRUE(fake::the.script.empty());
                    EXPECT_EQ(fake::the.snapshots, std::vector<std::vector<std::string>>(2, rows_of({0, 22, true})));
                    for (const sys::input_record& r : fake::the.records_taken_away)
                        EXPECT_EQ(r.event_type, sys::mouse_event);
                    runs_that_lost_moves += fake::the.records_taken_away.empty() ? 0 : 1;
                }
            }
        }
        EXPECT_GT(runs_that_lost_moves, 0);
    }
}

// A console that copies fewer records into a look than it is asked for: ESC behind mouse moves, or
// typed after them, still ends the help.
TEST(FewerRecordsPerLook, EscStillEndsTheHelp)
{
    for (std::uint32_t most : {1u, 32u}) {
        for (std::size_t moves : {40u, 64u, 100u}) {
            for (bool escape_with_the_moves : {true, false}) {
                SCOPED_TRACE("at most " + std::to_string(most) + " records per look, " + std::to_string(moves) +
                             " mouse moves, ESC " + (escape_with_the_moves ? "behind them" : "after them"));
                EXPECT_EQ(run_moves_then_escape(moves, escape_with_the_moves, most), 0);
            }
        }
    }
}

const std::uint32_t users_mode = 0x1F7;
const std::uint32_t virtual_terminal_input = 0x0200;

// How the user leaves the help, and what the console has been through by then.
struct way_out {
    const char* name;
    int window_rows;
    std::vector<fake::user_action> actions;
    int status;
    std::vector<std::vector<std::string>> screens;  // as the user saw them at each action
    std::uint32_t mode = users_mode;  // the user's input mode when the help starts
    bool handler_fails = false;       // SetConsoleCtrlHandler fails
    std::string typed_left = "";      // the characters of the key presses still queued at the end
    bool peek_fails = false;          // PeekConsoleInput fails
};

void PrintTo(const way_out& c, std::ostream* os)
{
    *os << c.name;
}

fake::user_action pressing(fake::key which)
{
    return fake::user_action{fake::press(which), 0, 0};
}

fake::user_action control(std::uint32_t event)
{
    return fake::user_action{{}, 0, 0, static_cast<int>(event)};
}

// As some pseudoconsoles, remote tools and injected keys give a key: its virtual-key code alone.
fake::user_action pressing_without_scan_code(fake::key which)
{
    return fake::user_action{fake::without_scan_code(fake::press(which)), 0, 0};
}

// As Wine's pseudoconsole gives a key: with no character.
fake::user_action pressing_without_character(fake::key which)
{
    return fake::user_action{fake::without_character(fake::press(which)), 0, 0};
}

// Thousands of mouse moves, as pile up while a prompt waits, then the key.
fake::user_action pressing_after_mouse_moves(fake::key which)
{
    return fake::user_action{fake::mouse_moves(5000, fake::press(which)), 0, 0};
}

// Every navigation key at a page height of 5, then ESC, and what the user sees at each.
std::vector<fake::user_action> navigating(fake::user_action (*press)(fake::key))
{
    std::vector<fake::user_action> actions;
    for (fake::key k : {fake::key::page_down, fake::key::page_up, fake::key::down, fake::key::up, fake::key::end,
                        fake::key::home, fake::key::escape})
        actions.push_back(press(k));
    return actions;
}

const std::vector<std::vector<std::string>> navigating_screens = {
    rows_of({0, 4, true}), rows_of({5, 9, true}), rows_of({0, 4, true}), rows_of({5, 9, true}),
    rows_of({0, 4, true}), rows_of(end_alone),    rows_of({0, 4, true})};

const way_out ways_out[] = {
    {"esc_at_more_prompt", 25, {pressing(fake::key::escape)}, 0, {rows_of({0, 22, true})}},
    {"esc_at_end_prompt", 25, {pressing(fake::key::page_down), pressing(fake::key::escape)}, 0,
     {rows_of({0, 22, true}), rows_of({23, 39, false})}},
    {"esc_without_its_character_at_more_prompt", 25, {pressing_without_character(fake::key::escape)}, 0,
     {rows_of({0, 22, true})}},
    {"esc_without_its_character_at_end_prompt", 25,
     {pressing(fake::key::page_down), pressing_without_character(fake::key::escape)}, 0,
     {rows_of({0, 22, true}), rows_of({23, 39, false})}},
    {"ctrl_c_at_more_prompt", 25, {control(sys::ctrl_c_event)}, fake::status_control_c_exit,
     {rows_of({0, 22, true})}},
    {"ctrl_break_at_more_prompt", 7, {pressing(fake::key::page_down), control(sys::ctrl_break_event)},
     fake::status_control_c_exit, {rows_of({0, 4, true}), rows_of({5, 9, true})}},
    // The End prompt reads with the input mode at 0: Ctrl+C is a key there, and starts a new pass.
    {"ctrl_c_is_a_key_at_end_prompt", 25,
     {pressing(fake::key::page_down), control(sys::ctrl_c_event), pressing(fake::key::escape)}, 0,
     {rows_of({0, 22, true}), rows_of({23, 39, false}), rows_of({0, 22, true})}},
    {"ctrl_break_at_end_prompt", 42, {pressing(fake::key::page_down), control(sys::ctrl_break_event)},
     fake::status_control_c_exit, {rows_of({0, 39, true}), rows_of(end_alone)}},
    {"close_at_more_prompt", 25, {control(sys::ctrl_close_event)}, fake::status_control_c_exit,
     {rows_of({0, 22, true})}},
    {"close_at_end_prompt", 42, {pressing(fake::key::page_down), control(sys::ctrl_close_event)},
     fake::status_control_c_exit, {rows_of({0, 39, true}), rows_of(end_alone)}},
    // Logoff and shutdown do not end a service's console process: the help goes on as if nothing
    // came, and a Ctrl+C or its ESC still ends it in the user's colours.
    {"logoff_at_more_prompt_then_keys", 7,
     {control(sys::ctrl_logoff_event), pressing(fake::key::page_down), pressing(fake::key::escape)}, 0,
     {rows_of({0, 4, true}), rows_of({0, 4, true}), rows_of({5, 9, true})}},
    {"logoff_at_more_prompt_then_ctrl_c", 7,
     {control(sys::ctrl_logoff_event), pressing(fake::key::page_down), control(sys::ctrl_c_event)},
     fake::status_control_c_exit, {rows_of({0, 4, true}), rows_of({0, 4, true}), rows_of({5, 9, true})}},
    {"shutdown_at_end_prompt_then_esc", 25,
     {pressing(fake::key::page_down), control(sys::ctrl_shutdown_event), pressing(fake::key::escape)}, 0,
     {rows_of({0, 22, true}), rows_of({23, 39, false}), rows_of({23, 39, false})}},
    // The user's mode has virtual-terminal input: the help reads keys as key records all the same,
    // and gives the user's mode back however it ends.
    {"virtual_terminal_input_navigating", 7, navigating(pressing), 0, navigating_screens,
     users_mode | virtual_terminal_input},
    {"virtual_terminal_input_esc_at_end_prompt", 25, {pressing(fake::key::page_down), pressing(fake::key::escape)}, 0,
     {rows_of({0, 22, true}), rows_of({23, 39, false})}, users_mode | virtual_terminal_input},
    {"virtual_terminal_input_ctrl_c_at_more_prompt", 25, {control(sys::ctrl_c_event)}, fake::status_control_c_exit,
     {rows_of({0, 22, true})}, users_mode | virtual_terminal_input},
    {"virtual_terminal_input_ctrl_break_at_end_prompt", 42,
     {pressing(fake::key::page_down), control(sys::ctrl_break_event)}, fake::status_control_c_exit,
     {rows_of({0, 39, true}), rows_of(end_alone)}, users_mode | virtual_terminal_input},
    {"virtual_terminal_input_close_at_end_prompt", 25,
     {pressing(fake::key::page_down), control(sys::ctrl_close_event)}, fake::status_control_c_exit,
     {rows_of({0, 22, true}), rows_of({23, 39, false})}, users_mode | virtual_terminal_input},
    // A look at the keyboard that fails, or records that are no key by the thousand ahead of ESC:
    // ESC still ends the help.
    {"peek_fails_esc_at_more_prompt", 25, {pressing(fake::key::escape)}, 0,
     {rows_of({0, 22, true})}, users_mode, false, "", true},
    {"peek_fails_esc_at_end_prompt", 25, {pressing(fake::key::page_down), pressing(fake::key::escape)}, 0,
     {rows_of({0, 22, true}), rows_of({23, 39, false})}, users_mode, false, "", true},
    {"mouse_moves_then_esc_at_more_prompt", 25, {pressing_after_mouse_moves(fake::key::escape)}, 0,
     {rows_of({0, 22, true})}},
    {"mouse_moves_then_page_down_then_esc_at_end_prompt", 25,
     {pressing_after_mouse_moves(fake::key::page_down), pressing_after_mouse_moves(fake::key::escape)}, 0,
     {rows_of({0, 22, true}), rows_of({23, 39, false})}},
    // Keys with the virtual-key code alone move the help as the keys of a standard keyboard do.
    {"without_scan_codes_navigating", 7, navigating(pressing_without_scan_code), 0, navigating_screens},
    // No handler could put an input mode back: the help reads keys in the user's mode, so that
    // Ctrl+Break during the End prompt's read leaves it as it was; the colours are lost to it.
    {"no_handler_esc_at_end_prompt", 25, {pressing(fake::key::page_down), pressing(fake::key::escape)}, 0,
     {rows_of({0, 22, true}), rows_of({23, 39, false})}, users_mode, true},
    {"no_handler_ctrl_break_at_end_prompt", 42, {pressing(fake::key::page_down), control(sys::ctrl_break_event)},
     fake::status_control_c_exit, {rows_of({0, 39, true}), rows_of(end_alone)}, users_mode, true},
    // ... and with virtual-terminal input in it, Page Down arrives as "ESC [ 6 ~", whose ESC ends
    // the help: no handler wins over keys as key records.
    {"no_handler_virtual_terminal_input_page_down_is_text", 25, {pressing(fake::key::page_down)}, 0,
     {rows_of({0, 22, true})}, users_mode | virtual_terminal_input, true, "[6~"},
};

// The input modes that the help sets, in order: the user's mode without virtual-terminal input for
// the session when the user's has it; 0 for each read and the session's mode after it; the user's
// mode at the end (ESC, or the handler, which puts it back in place of the last one when an event
// cut a read short).
std::vector<std::uint32_t> modes_the_help_sets(std::uint32_t users, std::size_t reads, bool cut_short_in_a_read)
{
    const std::uint32_t session = users & ~virtual_terminal_input;
    std::vector<std::uint32_t> modes;
    if (session != users)
        modes.push_back(session);
    for (std::size_t read = 1; read <= reads; ++read) {
        modes.push_back(0);
        modes.push_back(cut_short_in_a_read && read == reads ? users : session);
    }
    if (session != users && !cut_short_in_a_read)
        modes.push_back(users);
    return modes;
}

class WaysOut : public ::testing::TestWithParam<way_out> {};

// The help shows its own colours while it runs and leaves the console in the user's colours.
TEST_P(WaysOut, PutTheConsolesColoursBack)
{
    const way_out& c = GetParam();
    fake::reset(80, 300, c.window_rows);
    fake::the.attribute = 0x1E;
    fake::the.input_mode = c.mode;
    fake::the.ctrl_handler_fails = c.handler_fails;
    fake::the.peek_fails = c.peek_fails;
    for (const fake::user_action& action : c.actions)
        fake::the.script.push_back(action);

    EXPECT_EQ(fake::run({"/?"}), c.status);

    EXPECT_EQ(fake::the.snapshots, c.screens);
    ASSERT_GE(fake::the.attributes_set.size(), 2u);
    EXPECT_EQ(fake::the.attributes_set[0], 0x4F);
    EXPECT_EQ(fake::the.attributes_set[1], 0x07);
    if (!c.handler_fails || c.status == 0) {
        EXPECT_EQ(fake::the.attributes_set.back(), 0x1E);
        EXPECT_EQ(fake::the.attribute, 0x1E);
    }
    // Ctrl+Break during the End prompt's read also gets the input mode back from 0.
    EXPECT_EQ(fake::the.input_mode, c.mode);
    const std::size_t zeros = static_cast<std::size_t>(
        std::count(fake::the.modes_set.begin(), fake::the.modes_set.end(), 0u));
    if (c.handler_fails) {
        EXPECT_TRUE(fake::the.modes_set.empty());
    } else {
        EXPECT_TRUE(fake::the.modes_set == modes_the_help_sets(c.mode, zeros, false) ||
                    fake::the.modes_set == modes_the_help_sets(c.mode, zeros, true))
            << ::testing::PrintToString(fake::the.modes_set);
    }
    // Keys are read in mode 0; what is read in any other mode is records that are no key press, read
    // out of the way while a prompt waits.
    for (std::size_t read = 0; read < fake::the.mode_seen_by_read.size(); ++read) {
        if (fake::the.mode_seen_by_read[read] == (c.handler_fails ? c.mode : 0u))
            continue;
        for (const sys::input_record& record : fake::the.records_read[read])
            EXPECT_FALSE(record.event_type == sys::key_event && record.key.key_down != 0) << "read " << read;
    }
    EXPECT_TRUE(fake::the.script.empty());
    std::string typed_left;
    for (const sys::input_record& record : fake::the.input) {
        if (record.event_type == sys::key_event && record.key.key_down != 0)
            typed_left += record.key.character.ascii_char;
    }
    EXPECT_EQ(typed_left, c.typed_left);
    // Every event found the help's handler in place, and the handler let it pass.
    for (const fake::control_raised& raised : fake::the.controls_raised) {
        if (!raised.as_key) {
            EXPECT_EQ(raised.handlers, c.handler_fails ? 0u : 1u) << "event " << raised.event;
            EXPECT_FALSE(raised.taken) << "event " << raised.event;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WaysOut, ::testing::ValuesIn(ways_out),
                         [](const ::testing::TestParamInfo<way_out>& info) { return info.param.name; });

TEST(Colours, WithNoKeyboardTheEndPromptEndsTheHelpInTheUsersColours)
{
    fake::reset(80, 300, 25);
    fake::the.attribute = 0x1E;
    fake::the.conin_opens = false;
    EXPECT_EQ(fake::run({"/?"}), 0);
    EXPECT_EQ(fake::the.attribute, 0x1E);
    EXPECT_EQ(fake::attribute_at(0, 23 + 17), 0x70);  // the End prompt was shown in its own colours
}

TEST(Colours, NoColourIsRestoredWhereTheConsoleCannotBeAsked)
{
    for (fake::stdout_kind kind : {fake::stdout_kind::file, fake::stdout_kind::none}) {
        fake::reset(80, 300, 25);
        fake::the.stdout_is = kind;
        fake::then_press(fake::key::escape);
        EXPECT_EQ(fake::run({"/?"}), 0);
        // The pager's own title and body colours, tried on the redirected output, and nothing after them.
        EXPECT_EQ(fake::the.attributes_set, (std::vector<std::uint16_t>{0x4F, 0x07}));
    }
}

// With standard output redirected no colour can change, but the prompts' reads still turn the
// input mode off: Ctrl+C or Ctrl+Break there must give it back (Quorbit /? > help.txt).
TEST(Redirected, ControlEventsDuringAReadGiveBackTheInputMode)
{
    const struct {
        const char* name;
        std::vector<fake::key> keys;  // End: page height -2 leads straight to the End prompt
        std::uint32_t event;
    } cases[] = {
        {"Ctrl+Break at the End prompt", {fake::key::end}, sys::ctrl_break_event},
        {"Ctrl+Break at the End prompt of a second pass", {fake::key::end, fake::key::space, fake::key::end},
         sys::ctrl_break_event},
    };
    for (const auto& c : cases) {
        fake::reset(80, 300, 25);
        fake::the.stdout_is = fake::stdout_kind::file;
        for (fake::key k : c.keys)
            fake::then_press(k);
        fake::then_control(c.event);
        EXPECT_EQ(fake::run({"/?"}), fake::status_control_c_exit) << c.name;
        ASSERT_FALSE(fake::the.mode_seen_by_read.empty()) << c.name;
        EXPECT_EQ(fake::the.mode_seen_by_read.back(), 0u) << c.name << ": the event came during a read in mode 0";
        EXPECT_EQ(fake::the.input_mode, 0x1F7u) << c.name;
        EXPECT_EQ(fake::the.stdout_file.substr(fake::the.stdout_file.size() - end_prompt.size()), end_prompt)
            << c.name;
        EXPECT_EQ(fake::the.control_handlers.size(), 1u) << c.name;
    }
}

TEST(NoConsoleAtAll, TheHelpStillEnds)
{
    fake::reset(80, 300, 25);
    fake::the.stdout_is = fake::stdout_kind::none;
    fake::the.conin_opens = false;
    fake::the.conout_opens = false;
    EXPECT_EQ(fake::run({"/h"}), 0);
    EXPECT_EQ(fake::the.console_bytes, "");
}

}  // namespace
