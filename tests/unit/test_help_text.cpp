// The help text table: its size, fixed lines and the shape every line must have.
#include "data_paths.h"
#include "fake_system.h"
#include "help.h"
#include "help_screen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

TEST(HelpText, UsageHintComesFirstAndIsTheOnlyLineWithALineEnd)
{
    EXPECT_STREQ(help_lines[0], ": use Quorbit /? for help\n");
    for (int i = 0; i < help_line_count; ++i)
        EXPECT_EQ(std::strchr(help_line(i), '\n'), nullptr) << "line " << i;
}

// A line left out of the table's initialiser would leave its last entry null.
TEST(HelpText, HasFortyLines)
{
    EXPECT_EQ(help_line_count, 40);
    ASSERT_NE(help_line(39), nullptr);
    EXPECT_EQ(std::string(help_line(39)).rfind("Website:    ", 0), 0u);
}

TEST(HelpText, EveryLineIsPrintableAsciiWithinOneRow)
{
    for (int i = 0; i < help_line_count; ++i) {
        const std::string line = help_line(i);
        SCOPED_TRACE("line " + std::to_string(i));
        EXPECT_LE(line.size(), 79u);
        for (char c : line)
            EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << static_cast<int>(static_cast<unsigned char>(c));
        if (!line.empty()) {
            EXPECT_NE(line.back(), ' ');
        }
    }
}

// The version comes from the build; it must still read as the title's "v<major>.<minor>".
TEST(HelpText, TitleLine)
{
    const std::string title = help_line(0);
    const std::string start = std::string(11, ' ') + "Quorbit v" + QUORBIT_VERSION + " ";
    EXPECT_EQ(title.rfind(start, 0), 0u);
    EXPECT_GT(title.size(), start.size());
    const std::string version = QUORBIT_VERSION;
    const std::size_t dot = version.find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_GT(dot, 0u);
    EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
    EXPECT_EQ(version.find('.', dot + 1), std::string::npos) << version;
}

TEST(HelpText, EmptyLinesAreEmptyStrings)
{
    const int empty[] = {1, 3, 5, 8, 18, 22, 26, 29, 31, 34, 36, 38};
    int found = 0;
    for (int i = 0; i < help_line_count; ++i) {
        ASSERT_NE(help_line(i), nullptr);
        if (help_line(i)[0] == '\0')
            ++found;
    }
    for (int i : empty)
        EXPECT_STREQ(help_line(i), "") << "line " << i;
    EXPECT_EQ(found, 12);
}

TEST(HelpText, FixedLines)
{
    const struct {
        int line;
        std::string text;
    } fixed[] = {
        {2, "Batch tool to detect if Windows is 64-bit or not"},
        {4, "Syntax: Quorbit [/v]"},
        {6, "Returns errorlevel 0 (success) if the current version of Windows is 64-bit"},
        {7, "otherwise an errorlevel >0 is returned"},
        {9, "Example Use"},
        {10, std::string(36, '-')},
        {11, "@ECHO OFF"},
        {12, "REM Test in descending order"},
        {13, "Quorbit.exe"},
        {14, "IF ERRORLEVEL 1 GOTO win_32"},
        {15, "IF ERRORLEVEL 0 GOTO win_64"},
        {16, "ECHO Error detecting Windows version"},
        {17, "GOTO end"},
        {19, ":win_32"},
        {20, "ECHO Windows 32 bit"},
        {21, "GOTO end"},
        {23, ":win_64"},
        {24, "ECHO Windows 64 bit"},
        {25, "GOTO end"},
        {27, ":end"},
        {28, std::string(36, '-')},
        {30, "Errorlevel returns:"},
        {32, "0   This is verified as Windows 64-bit"},
        {33, "1   This is not Windows 64-bit (32 bit or failure to load 64-bit libraries)"},
        {35, "Arguments:"},
        {37, "/V      Verbose mode - text output (default is no text output - silent mode)"},
    };
    for (const auto& f : fixed)
        EXPECT_EQ(help_line(f.line), f.text) << "line " << f.line;
}

// Line 37 is the longest body line, at 76 characters: a longer line elsewhere would be a change.
TEST(HelpText, LongestBodyLineIsTheVerboseSwitch)
{
    int longest = 1;
    for (int i = 2; i < help_line_count; ++i) {
        if (std::strlen(help_line(i)) > std::strlen(help_line(longest)))
            longest = i;
    }
    EXPECT_EQ(longest, 37);
    EXPECT_EQ(std::strlen(help_line(longest)), 76u);
}

// The tests' own copy of the help (tests/data/help_screen.txt), which every Wine test and
// quorbit_check.exe expect: the product must say exactly that, so that a change in one place fails
// until the other says the same.
help_screen_data read_help_data()
{
    std::ifstream file(help_screen_path, std::ios::binary);
    EXPECT_TRUE(file.good()) << help_screen_path;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const help_screen_data data = parse_help_screen(text, QUORBIT_VERSION);
    EXPECT_EQ(data.fault, "");
    return data;
}

TEST(HelpText, SameAsTheTestsCopy)
{
    const help_screen_data data = read_help_data();
    EXPECT_EQ(help_line(0), data.title);
    ASSERT_EQ(data.lines.size(), 39u);
    for (int i = 1; i < help_line_count; ++i)
        EXPECT_EQ(help_line(i), data.lines[static_cast<std::size_t>(i - 1)]) << "line " << i;
}

// With no keyboard the help runs once through: the console device gets the title bar and every More
// prompt, the redirected output every body line and the End prompt, all as the tests' copy has them.
TEST(HelpText, PromptsAsTheTestsCopyHasThem)
{
    const help_screen_data data = read_help_data();
    fake::reset();
    fake::the.stdout_is = fake::stdout_kind::file;
    fake::the.conin_opens = false;
    EXPECT_EQ(fake::run({"/?"}), 0);
    std::string written;
    for (const std::string& line : data.lines)
        written += line + "\r\r\n";
    EXPECT_EQ(fake::the.stdout_file, written + data.end);
    const std::string title = data.title + std::string(79 - data.title.size(), ' ') + "\n";
    ASSERT_EQ(fake::the.console_bytes.compare(0, title.size(), title), 0) << fake::the.console_bytes;
    const std::string prompts = fake::the.console_bytes.substr(title.size());
    std::string every_prompt;
    while (every_prompt.size() < prompts.size())
        every_prompt += data.more + "\n";
    EXPECT_EQ(prompts, every_prompt);
}

}  // namespace
