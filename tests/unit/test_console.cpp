// Console screen operations and the two output channels, read back from the fake screen.
#include "console.h"
#include "console_session.h"
#include "fake_system.h"
#include "platform.h"

#include <gtest/gtest.h>

namespace {

void scribble()
{
    for (int y = 0; y < fake::the.height; ++y) {
        fake::the.cursor_x = 0;
        fake::the.cursor_y = y;
        fake::the.attribute = static_cast<std::uint16_t>(0x10 + y % 7);
        fake::console_write("text", 4);
    }
}

TEST(ConsoleClear, BlanksTheWholeBufferInTheCurrentAttributeAndHomesTheCursor)
{
    fake::reset(80, 300, 25);
    scribble();
    fake::the.attribute = 0x1E;
    ASSERT_EQ(fake::the.window_top, 300 - 25);

    console_clear();

    for (int y = 0; y < 300; ++y) {
        ASSERT_EQ(fake::row_raw(y), std::string(80, ' ')) << "row " << y;
        for (int x = 0; x < 80; ++x)
            ASSERT_EQ(fake::attribute_at(x, y), 0x1E) << x << "," << y;
    }
    EXPECT_EQ(fake::the.cursor_x, 0);
    EXPECT_EQ(fake::the.cursor_y, 0);
    EXPECT_EQ(fake::the.window_top, 0);
}

TEST(ConsoleClear, ChangesNothingWhenStandardOutputIsAFile)
{
    fake::reset(80, 25, 25);
    scribble();
    fake::the.stdout_is = fake::stdout_kind::file;
    const int cursor_y = fake::the.cursor_y;
    console_clear();
    EXPECT_EQ(fake::row_text(3), "text");
    EXPECT_EQ(fake::the.cursor_y, cursor_y);
}

TEST(ConsoleQueries, AreOneBasedAndCountTheVisibleWindow)
{
    fake::reset(80, 300, 25);
    fake::the.cursor_x = 9;
    fake::the.cursor_y = 120;
    fake::the.window_top = 100;
    EXPECT_EQ(console_window_rows(), 25);
    EXPECT_EQ(console_cursor_column(), 10);
    EXPECT_EQ(console_cursor_row(), 121);
    fake::the.window_rows = 1;
    EXPECT_EQ(console_window_rows(), 1);
}

TEST(ConsoleQueries, AnswerZeroWithoutAConsole)
{
    for (fake::stdout_kind kind : {fake::stdout_kind::file, fake::stdout_kind::none}) {
        fake::reset(80, 25, 25);
        fake::the.stdout_is = kind;
        EXPECT_EQ(console_window_rows(), 0);
        EXPECT_EQ(console_cursor_column(), 0);
        EXPECT_EQ(console_cursor_row(), 0);
    }
}

TEST(ConsoleMoveCursor, ClampsLowValuesToTheFirstCell)
{
    const int low[][2] = {{1, 1}, {0, 0}, {-5, -5}, {-100000, 0}};
    for (const auto& position : low) {
        fake::reset(80, 25, 25);
        fake::the.cursor_x = 40;
        fake::the.cursor_y = 12;
        console_move_cursor(position[0], position[1]);
        EXPECT_EQ(fake::the.cursor_x, 0);
        EXPECT_EQ(fake::the.cursor_y, 0);
    }
}

TEST(ConsoleMoveCursor, MovesToTheCellAndIgnoresCellsOutsideTheBuffer)
{
    fake::reset(80, 25, 25);
    console_move_cursor(80, 25);
    EXPECT_EQ(fake::the.cursor_x, 79);
    EXPECT_EQ(fake::the.cursor_y, 24);
    console_move_cursor(10, 26);
    EXPECT_EQ(fake::the.cursor_x, 79);
    EXPECT_EQ(fake::the.cursor_y, 24);
    console_move_cursor(81, 1);
    EXPECT_EQ(fake::the.cursor_x, 79);
    EXPECT_EQ(fake::the.cursor_y, 24);
}

TEST(ConsoleMoveCursor, OneRowUpFromTheTopRowStaysPut)
{
    fake::reset(80, 25, 25);
    fake::the.cursor_x = 7;
    console_move_cursor(console_cursor_column(), console_cursor_row() - 1);
    EXPECT_EQ(fake::the.cursor_x, 7);
    EXPECT_EQ(fake::the.cursor_y, 0);
}

TEST(ConsoleSetAttribute, SetsExactlyTheValueForBothChannels)
{
    fake::reset(80, 25, 25);
    fake::the.attribute = 0x4F;
    console_set_attribute(0x70);
    sys::print("ab");
    console_print("cd");
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(fake::attribute_at(x, 0), 0x70);
    EXPECT_EQ(fake::row_text(0), "abcd");
}

TEST(ConsoleWithoutAConsoleOnStandardOutput, ScreenStaysAndConsolePrintStillShows)
{
    fake::reset(80, 25, 25);
    fake::the.attribute = 0x1E;
    fake::the.stdout_is = fake::stdout_kind::file;
    console_clear();
    console_set_attribute(0x70);
    console_move_cursor(5, 5);
    console_print("%s", "shown");
    EXPECT_EQ(fake::row_text(0), "shown");
    EXPECT_EQ(fake::attribute_at(0, 0), 0x1E);
    EXPECT_EQ(fake::the.stdout_file, "");
}

TEST(OutputChannels, StandardOutputIsTextModeAndConsolePrintIsRaw)
{
    fake::reset();
    fake::the.stdout_is = fake::stdout_kind::file;
    sys::print("%s\r\n", "ab");
    EXPECT_EQ(fake::the.stdout_file, "ab\r\r\n");
    console_print("%-79s\n", "ab");
    EXPECT_EQ(fake::the.console_bytes, "ab" + std::string(77, ' ') + "\n");
    EXPECT_EQ(fake::row_raw(0).substr(0, 79), "ab" + std::string(77, ' '));
    EXPECT_EQ(fake::the.cursor_y, 1);
    EXPECT_EQ(fake::the.cursor_x, 0);
}

TEST(ConsolePrint, LongerThanThePaddingGoesOutWhole)
{
    fake::reset();
    const std::string long_text(100, 'z');
    console_print("%-79s\n", long_text.c_str());
    EXPECT_EQ(fake::the.console_bytes, long_text + "\n");
}

TEST(ConsolePrint, OpensTheDeviceOnceAndStaysFailedAfterAFailedOpen)
{
    fake::reset();
    console_print("a");
    console_print("b");
    EXPECT_EQ(fake::the.conout_opens_tried, 1);
    EXPECT_EQ(fake::the.console_bytes, "ab");

    fake::reset();
    fake::the.conout_opens = false;
    console_print("a");
    fake::the.conout_opens = true;
    console_print("b");
    EXPECT_EQ(fake::the.conout_opens_tried, 1);
    EXPECT_EQ(fake::the.console_bytes, "");
}

TEST(ConsolePrint, AFailedWriteDropsTheRestOfTheCall)
{
    fake::reset();
    fake::the.write_console_fails_after = true;
    fake::the.write_console_budget = 3;
    console_print("%s", "abcdef");
    EXPECT_EQ(fake::the.console_bytes, "abc");
}

TEST(ConsoleRelease, RemovesTheControlHandlerAndForgetsTheKeptAttribute)
{
    fake::reset();
    fake::the.attribute = 0x1E;
    fake::then_press(fake::key::escape);
    fake::run({"/?"});
    ASSERT_EQ(fake::the.control_handlers.size(), 1u);
    console_release();
    EXPECT_TRUE(fake::the.control_handlers.empty());
    fake::the.attributes_set.clear();
    console_put_back_for_good();
    EXPECT_TRUE(fake::the.attributes_set.empty());
}

TEST(ConsoleRelease, ClosesOpenDevicesOnly)
{
    fake::reset();
    fake::the.conin_opens = false;
    console_print("x");
    key_pending();
    console_release();
    EXPECT_EQ(fake::the.handles_closed, 1);
}

}  // namespace
