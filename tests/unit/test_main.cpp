// The argument walk and the exit status, run as a whole process against the fake machine.
#include "cli_cases.h"
#include "data_paths.h"
#include "fake_system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

const std::string verbose_64 = " \xFE Windows version is 64 bit\r\n";
const std::string verbose_32 = " \xFE Windows version is 32 bit\r\n";
const std::string too_many = "Too many parameters: use Quorbit /? for help\r\n";

enum class outcome { probe, help, refused };

struct walk_case {
    const char* name;
    std::vector<std::string> arguments;
    outcome ends_by;
    std::string output;
};

void PrintTo(const walk_case& c, std::ostream* os)
{
    *os << c.name;
}


std::vector<std::string> repeat(const std::string& argument, int count)
{
    return std::vector<std::string>(static_cast<std::size_t>(count), argument);
}

std::vector<std::string> with(std::vector<std::string> arguments, std::size_t index, const std::string& value)
{
    arguments[index] = value;
    return arguments;
}

// What the case table (tests/e2e/cli_cases.txt, run by the CaseTable tests below) cannot say: the help,
// and argument vectors that it does not hold.
const walk_case walk_cases[] = {
    {"slash_Vx", {"/Vx"}, outcome::probe, verbose_64},
    {"dash_verbose", {"-verbose"}, outcome::probe, verbose_64},
    {"dash_alone", {"-"}, outcome::probe, ""},
    {"v_without_slash", {"v"}, outcome::probe, ""},
    {"help_question", {"/?"}, outcome::help, ""},
    {"help_dash_question", {"-?"}, outcome::help, ""},
    {"help_h", {"/h"}, outcome::help, ""},
    {"help_H", {"/H"}, outcome::help, ""},
    {"help_dash_h", {"-h"}, outcome::help, ""},
    {"help_dash_H", {"-H"}, outcome::help, ""},
    {"help_after_verbose", {"/v", "/?"}, outcome::help, ""},
    {"help_second", {"x", "/?"}, outcome::help, ""},
    {"ten_arguments_one_verbose", with(repeat("x", 10), 9, "/v"), outcome::probe, verbose_64},
    {"eleven_arguments", repeat("x", 11), outcome::refused, too_many},
    {"eleventh_is_help", with(repeat("x", 11), 10, "/?"), outcome::refused, too_many},
    {"third_is_help_of_eleven", with(repeat("x", 11), 2, "/?"), outcome::help, ""},
    {"first_is_verbose_of_eleven", with(repeat("x", 11), 0, "/v"), outcome::refused, too_many},
    {"forty_arguments", repeat("/v", 40), outcome::refused, too_many},
    {"high_bytes", {"\xFF\xFE", "/\xD6", "\x80"}, outcome::probe, ""},
    {"verbose_with_high_bytes", {"/V\xFF\xFF"}, outcome::probe, verbose_64},
    {"long_argument", {std::string(5000, 'x')}, outcome::probe, ""},
    {"long_verbose_argument", {"/v" + std::string(8000, 'y')}, outcome::probe, verbose_64},
    {"percent_signs_are_text", {"/v%s%n%s"}, outcome::probe, verbose_64},
};

class ArgumentWalk : public ::testing::TestWithParam<walk_case> {};

// Standard output goes to a file, as in a batch file that captures it; keys come from the console.
TEST_P(ArgumentWalk, EndsAndWritesAsSpecified)
{
    const walk_case& c = GetParam();
    fake::reset(80, 300, 25);
    fake::the.stdout_is = fake::stdout_kind::file;
    fake::the.wow64_flag = 1;
    fake::then_press(fake::key::escape);

    const int status = fake::run(c.arguments);

    const bool probed = !fake::the.calls.empty();
    const bool helped = fake::row_text(0).find("Quorbit v" QUORBIT_VERSION) != std::string::npos;
    switch (c.ends_by) {
    case outcome::probe:
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(probed);
        EXPECT_FALSE(helped);
        EXPECT_EQ(fake::the.stdout_file, c.output);
        break;
    case outcome::refused:
        EXPECT_EQ(status, 1);
        EXPECT_FALSE(probed);
        EXPECT_FALSE(helped);
        EXPECT_EQ(fake::the.stdout_file, c.output);
        break;
    case outcome::help:
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(probed);
        EXPECT_TRUE(helped);
        // Help line 1 (empty) and its More prompt come before the ESC; no verbose line.
        EXPECT_EQ(fake::the.stdout_file, "\r\r\n");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentWalk, ::testing::ValuesIn(walk_cases),
                         [](const ::testing::TestParamInfo<walk_case>& info) { return info.param.name; });

// Every line of the case table, as a batch file runs it on 64-bit and on 32-bit Windows: the command
// split as cmd.exe and the runtime start-up split it, standard output to a file. The tests read the table
// where it stands in the tree when they start (the build gives the path, and a changed table rebuilds them,
// so that the names CTest discovers follow it); only the checker, which must run alone on Windows, builds
// it in.
struct table_run {
    cli_cases::table_line line;
    int bits;
};

void PrintTo(const table_run& r, std::ostream* os)
{
    *os << "cli_cases.txt:" << r.line.number << " on " << r.bits << "-bit Windows: " << r.line.text;
}

std::vector<table_run> case_table_runs()
{
    std::ifstream file(cli_cases_path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<cli_cases::table_line> table = cli_cases::parse_table(text);
    if (table.empty()) {
        table.push_back({});
        table.back().name = "the_table";
        table.back().fault = std::string(file.is_open() ? "no case in " : "cannot read ") + cli_cases_path;
    }
    std::vector<table_run> runs;
    for (const cli_cases::table_line& line : table) {
        for (int bits : {64, 32})
            runs.push_back({line, bits});
    }
    return runs;
}

class CaseTable : public ::testing::TestWithParam<table_run> {};

TEST_P(CaseTable, StatusAndOutput)
{
    const table_run& r = GetParam();
    ASSERT_EQ(r.line.fault, "") << "cli_cases.txt:" << r.line.number << ": " << r.line.text;
    fake::reset();
    fake::the.stdout_is = fake::stdout_kind::file;
    fake::the.wow64_flag = r.bits == 64 ? 1 : 0;

    EXPECT_EQ(fake::run(r.line.arguments), cli_cases::status_on(r.line, r.bits));
    EXPECT_EQ(fake::the.stdout_file, cli_cases::output_on(r.line, r.bits));
}

INSTANTIATE_TEST_SUITE_P(CliCases, CaseTable, ::testing::ValuesIn(case_table_runs()),
                         [](const ::testing::TestParamInfo<table_run>& info) {
                             return info.param.line.name + "_on_" + std::to_string(info.param.bits) + "_bit";
                         });

// How a line of the case table reaches main. The lines below are C++ literals: "\\x41" is the table's \x41.
TEST(CaseTableLine, AsTheBatchFileAndTheRuntimeSplitIt)
{
    const struct {
        const char* line;
        std::vector<std::string> arguments;
        const char* fault;  // a part of the fault's text; "" when the line can run
    } lines[] = {
        {"P | | a \"b c\" \"\" d\"\"e", {"a", "b c", "", "de"}, ""},
        {"P | | /v%%s%%%%", {"/v%s%%"}, ""},
        {"P | | \\x41\\t\\x42 *.* ? a\\\\b", {"A", "B", "*.*", "?", "a\\b"}, ""},
        {"P | | \"a & b|c<d>e^f\"", {"a & b|c<d>e^f"}, ""},
        {"P | | /v%s", {}, "single %"},
        {"P | | a & b", {}, "cmd takes &"},
        {"P | | a ^b", {}, "cmd takes ^"},
        {"P | | a\\\\\"b\"", {}, "backslash right before a double quote"},
        {"P | | \"a\"\"b\"", {}, "doubled double quote"},
        {"P | | \"a", {}, "unclosed double quote"},
        {"P | /v", {}, "three fields"},
        {"x | | /v", {}, "neither P nor a number"},
        {"01 | | /v", {}, "neither P nor a number"},
    };
    for (const auto& l : lines) {
        const cli_cases::table_line line = cli_cases::parse_line(1, l.line);
        SCOPED_TRACE(l.line);
        if (*l.fault == '\0') {
            EXPECT_EQ(line.fault, "");
            EXPECT_EQ(line.arguments, l.arguments);
        } else {
            EXPECT_NE(line.fault.find(l.fault), std::string::npos) << line.fault;
        }
    }
}

TEST(CaseTableLine, StatusOutputAndName)
{
    const cli_cases::table_line probe = cli_cases::parse_line(7, "P | \\x20{bits}\\r\\n\\xFE | \"/v with spaces\" x%%");
    EXPECT_EQ(probe.name.substr(0, 16), "v_with_spaces_x_") << probe.name;
    EXPECT_EQ(probe.name.size(), 16u + 8u) << probe.name;
    EXPECT_EQ(cli_cases::status_on(probe, 64), 0);
    EXPECT_EQ(cli_cases::status_on(probe, 32), 1);
    EXPECT_EQ(cli_cases::output_on(probe, 32), " 32\r\n\xFE");
    const cli_cases::table_line fixed = cli_cases::parse_line(9, "1 | | a b");
    EXPECT_EQ(cli_cases::status_on(fixed, 64), 1);
    EXPECT_EQ(cli_cases::status_on(fixed, 32), 1);
    EXPECT_EQ(cli_cases::parse_table("# a\n\nP | | /v\n").size(), 1u);
}

// A case's name comes from its own line: its command's letters and digits, and a hash of the whole line. The unit
// tests, the checker's ids and the seeds keep their names whatever else is inserted or removed, a line with another
// command or with the same command and other expectations alike, and no two cases of a table share one.
TEST(CaseTableLine, NamesFollowTheLineNotItsPlace)
{
    // FNV-1a's published values for "" and "a".
    EXPECT_EQ(cli_cases::stable_name("", ""), "811c9dc5");
    EXPECT_EQ(cli_cases::stable_name("", "a"), "e40c292c");
    EXPECT_EQ(cli_cases::stable_name("a", "a"), "a_e40c292c");
    // Only letters and digits show, to 32 characters; the hash tells apart what they leave alike.
    EXPECT_EQ(cli_cases::parse_line(3, "P | | /v").name.substr(0, 2), "v_");
    EXPECT_NE(cli_cases::parse_line(3, "P | | /v").name, cli_cases::parse_line(3, "P | | \"/v\"").name);
    EXPECT_NE(cli_cases::parse_line(3, "P | | /v").name, cli_cases::parse_line(3, "P | | -v").name);
    // The expectations are part of the line: the same command expecting something else is another case.
    EXPECT_NE(cli_cases::parse_line(3, "P | | /v").name, cli_cases::parse_line(3, "1 | | /v").name);
    EXPECT_NE(cli_cases::parse_line(3, "P | | /v").name, cli_cases::parse_line(3, "P | x | /v").name);
    // Its place and the spaces around its fields are not.
    EXPECT_EQ(cli_cases::parse_line(3, "P | | /v").name, cli_cases::parse_line(30, "P  |   |  /v ").name);
    const std::string long_name = cli_cases::parse_line(1, "P | | " + std::string(60, 'w') + " x").name;
    EXPECT_EQ(long_name, std::string(32, 'w') + long_name.substr(32)) << long_name;
    EXPECT_EQ(long_name.size(), 32u + 1u + 8u) << long_name;
}

TEST(CaseTableLine, ALineWithACommandThatAnotherHasRenamesNoCase)
{
    const std::vector<std::string> lines = {"P | | /v", "1 | | a b", "P | x | /v", "# a comment", "0 | | c"};
    const auto table_of = [](const std::vector<std::string>& text_lines) {
        std::string text;
        for (const std::string& line : text_lines)
            text += line + "\n";
        return cli_cases::parse_table(text);
    };
    const std::vector<cli_cases::table_line> before = table_of(lines);
    ASSERT_EQ(before.size(), 4u);
    for (const cli_cases::table_line& line : before)
        EXPECT_EQ(line.fault, "") << line.text;
    // A /v line that expects something else again, before, between and after the others: every name stays.
    for (std::size_t at = 0; at <= lines.size(); ++at) {
        std::vector<std::string> inserted = lines;
        inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(at), "1 | | /v");
        const std::vector<cli_cases::table_line> after = table_of(inserted);
        SCOPED_TRACE("inserted at line " + std::to_string(at + 1));
        ASSERT_EQ(after.size(), before.size() + 1);
        std::vector<std::string> names;
        for (const cli_cases::table_line& line : after) {
            EXPECT_EQ(line.fault, "") << line.text;
            if (line.text != "1 | | /v")
                names.push_back(line.name);
        }
        std::vector<std::string> old_names;
        for (const cli_cases::table_line& line : before)
            old_names.push_back(line.name);
        EXPECT_EQ(names, old_names);
    }
}

TEST(CaseTableLine, ALineThatRepeatsAnotherIsAFault)
{
    const std::vector<cli_cases::table_line> lines =
        cli_cases::parse_table("P | | /v\n1 | | a b\n# a comment\nP  |  | /v\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].fault, "");
    EXPECT_EQ(lines[2].fault, "line 4 repeats line 1: the same command with the same expectations");
    // It fails under a name of its own, so that the first keeps its name and no two cases share one.
    EXPECT_EQ(lines[2].name, lines[0].name + "_repeated_at_line_4");
}

struct answer_case {
    const char* name;
    bool exports;
    std::int32_t flag;
    int status;
    std::string verbose_line;
};

void PrintTo(const answer_case& c, std::ostream* os)
{
    *os << c.name;
}


const answer_case answer_cases[] = {
    {"wow64", true, 1, 0, verbose_64},
    {"native_32_bit", true, 0, 1, verbose_32},
    {"flag_two_is_64_bit_but_says_32", true, 2, 0, verbose_32},
    {"no_is_wow64_process", false, 1, 1, verbose_32},
};

class AnswerToStatus : public ::testing::TestWithParam<answer_case> {};

TEST_P(AnswerToStatus, StatusAndVerboseLine)
{
    const answer_case& c = GetParam();
    for (bool verbose : {false, true}) {
        fake::reset();
        fake::the.stdout_is = fake::stdout_kind::file;
        fake::the.exports_is_wow64_process = c.exports;
        fake::the.wow64_flag = c.flag;
        EXPECT_EQ(fake::run(verbose ? std::vector<std::string>{"/V"} : std::vector<std::string>{}), c.status);
        EXPECT_EQ(fake::the.stdout_file, verbose ? c.verbose_line : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerToStatus, ::testing::ValuesIn(answer_cases),
                         [](const ::testing::TestParamInfo<answer_case>& info) { return info.param.name; });

TEST(ArgumentWalk, DashBecomesSlashInTheArgumentItself)
{
    fake::reset();
    std::vector<char> first = {'-', 'x', '\0'};
    std::vector<char> second = {'-', '-', 'v', '\0'};
    std::vector<char> name = {'q', '\0'};
    char* argv[] = {name.data(), first.data(), second.data(), nullptr};
    quorbit_main(3, argv);
    EXPECT_STREQ(first.data(), "/x");
    EXPECT_STREQ(second.data(), "/-v");
}

// Only the help is a guest in the console: the other runs set no colour and install no handler.
TEST(ArgumentWalk, OnlyTheHelpTouchesTheConsole)
{
    const struct {
        std::vector<std::string> arguments;
        std::size_t handlers;
    } cases[] = {{{}, 0}, {{"/v"}, 0}, {repeat("x", 11), 0}, {{"/?"}, 1}};
    for (const auto& c : cases) {
        fake::reset();
        fake::the.attribute = 0x1E;
        fake::then_press(fake::key::escape);
        fake::run(c.arguments);
        EXPECT_EQ(fake::the.control_handlers.size(), c.handlers) << c.arguments.size() << " arguments";
        EXPECT_EQ(fake::the.attributes_set.empty(), c.handlers == 0);
        EXPECT_EQ(fake::the.attribute, 0x1E);
    }
}

TEST(ArgumentWalk, VerboseLineOnTheConsole)
{
    fake::reset();
    fake::run({"/v"});
    EXPECT_EQ(fake::row_text(0), " \xFE Windows version is 64 bit");
    EXPECT_EQ(fake::the.cursor_y, 1);
    EXPECT_EQ(fake::the.cursor_x, 0);
}

}  // namespace
