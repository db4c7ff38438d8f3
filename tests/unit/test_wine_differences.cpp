// The table of declared differences between Wine and Windows (tests/data/wine_differences.txt): how it is read, and
// how quorbit_check.exe judges a check's outcome by it.
#include "data_paths.h"
#include "wine_differences.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using wine_differences::outcome;
using wine_differences::verdict;

TEST(WineDifferences, ReadsDeclarationsAndLeavesOutComments)
{
    const wine_differences::table t = wine_differences::parse(
        "# a comment\n\n batch.andor | 8 | both sides run  # and a comment after it\n"
        "pty.home|8 10|keys\r\nconsole.vt-page-down | * | key records\n");
    ASSERT_TRUE(t.faults.empty()) << t.faults.front();
    ASSERT_EQ(t.declarations.size(), 3u);
    EXPECT_EQ(t.declarations[0].line, 3);
    EXPECT_EQ(t.declarations[0].id, "batch.andor");
    EXPECT_EQ(t.declarations[0].versions, std::vector<int>({8}));
    EXPECT_EQ(t.declarations[0].what, "both sides run");
    EXPECT_EQ(t.declarations[1].versions, std::vector<int>({8, 10}));
    EXPECT_EQ(t.declarations[1].what, "keys");
    EXPECT_TRUE(t.declarations[2].versions.empty());

    EXPECT_EQ(wine_differences::declared(t, "batch.andor", 8), &t.declarations[0]);
    EXPECT_EQ(wine_differences::declared(t, "batch.andor", 10), nullptr);
    EXPECT_EQ(wine_differences::declared(t, "pty.home", 10), &t.declarations[1]);
    EXPECT_EQ(wine_differences::declared(t, "console.vt-page-down", 11), &t.declarations[2]);
    EXPECT_EQ(wine_differences::declared(t, "pty.page-up", 8), nullptr);
}

TEST(WineDifferences, EachLineThatCannotBeReadIsAFaultOfItsOwn)
{
    const struct {
        const char* line;
        const char* fault;  // a part of what the fault says
    } lines[] = {
        {"batch.andor | 8", "three fields"},
        {"batch.andor", "three fields"},
        {"batch.andor | 8.0 | x", "\"8.0\""},
        {"batch.andor | eight | x", "\"eight\""},
        {"batch.andor | 0 | x", "\"0\""},
        {"batch.andor | 8 * | x", "\"*\""},
        {"batch.andor |  | x", "no Wine version"},
        {"batch andor | 8 | x", "not one word"},
        {" | 8 | x", "not one word"},
        {"batch.andor | 8 |  # what, in a comment", "no WHAT"},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l.line);
        const wine_differences::table t = wine_differences::parse(std::string("# first\n") + l.line + "\npty.home | 8 | k\n");
        ASSERT_EQ(t.faults.size(), 1u);
        EXPECT_EQ(t.faults[0].compare(0, 8, "line 2: "), 0) << t.faults[0];
        EXPECT_NE(t.faults[0].find(l.fault), std::string::npos) << t.faults[0];
        ASSERT_EQ(t.declarations.size(), 1u);
        EXPECT_EQ(t.declarations[0].id, "pty.home");
    }
    const wine_differences::table twice = wine_differences::parse("pty.home | 8 | k\npty.home | 10 | k\n");
    ASSERT_EQ(twice.faults.size(), 1u);
    EXPECT_NE(twice.faults[0].find("line 2: pty.home is declared already, at line 1"), std::string::npos);
}

TEST(WineDifferences, AnIdThatNamesNoCheckIsAFault)
{
    const wine_differences::table t = wine_differences::parse("batch.andor | 8 | x\n\nbatch.gone | 8 | y\n");
    const std::vector<std::string> faults = wine_differences::unknown_ids(t, {"batch.andor", "batch.calling"});
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0], "line 3: no check has the id batch.gone");
}

TEST(WineDifferences, MajorVersionAsWineGivesIt)
{
    EXPECT_EQ(wine_differences::major_version("8.0"), 8);
    EXPECT_EQ(wine_differences::major_version("10.0"), 10);
    EXPECT_EQ(wine_differences::major_version("9.0-rc2"), 9);
    EXPECT_EQ(wine_differences::major_version("?"), 0);
    EXPECT_EQ(wine_differences::major_version(""), 0);
}

// Every outcome on Windows and under Wine, with and without a declaration that applies.
TEST(WineDifferences, Verdicts)
{
    wine_differences::declaration d;
    d.line = 12;
    d.id = "batch.andor";
    d.versions = {8};
    d.what = "both sides run";
    const struct {
        outcome seen;
        bool deadline_cut;
        bool declared;
        const char* wine;
        verdict want;
        const char* message;  // a part of it
    } cases[] = {
        {outcome::passed, false, false, "", verdict::ok, ""},
        {outcome::failed, false, false, "", verdict::fail, "measured"},
        {outcome::unshown, false, false, "", verdict::skipped, "measured"},
        // The table is not read on Windows: a declaration, if one were found, changes nothing.
        {outcome::passed, false, true, "", verdict::ok, ""},
        {outcome::failed, false, true, "", verdict::fail, "measured"},
        {outcome::passed, false, false, "8.0", verdict::ok, ""},
        {outcome::failed, false, false, "8.0", verdict::fail, "measured"},
        {outcome::unshown, false, false, "8.0", verdict::fail, "not shown under Wine 8, and no difference is declared"},
        {outcome::passed, false, true, "10.0", verdict::fail, "passes under Wine 10: its declaration is stale"},
        {outcome::failed, false, true, "8.0", verdict::skipped, "differs under Wine 8 as declared at line 12"},
        {outcome::unshown, false, true, "8.0", verdict::skipped, "both sides run; measured: measured"},
        {outcome::failed, true, true, "8.0", verdict::fail, "measured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.seen)) + (c.deadline_cut ? " cut" : "") +
                     (c.declared ? " declared" : "") + " under \"" + c.wine + "\"");
        const wine_differences::judgement j =
            wine_differences::judge(c.seen, c.seen == outcome::passed ? "" : "measured", c.deadline_cut,
                                    c.declared ? &d : nullptr, c.wine);
        EXPECT_EQ(j.kind, c.want);
        EXPECT_NE(j.message.find(c.message), std::string::npos) << j.message;
    }
}

// The committed table reads whole, each id in a group the checker has.
TEST(WineDifferences, TheCommittedTable)
{
    std::ifstream file(wine_differences_path, std::ios::binary);
    ASSERT_TRUE(file.is_open()) << wine_differences_path;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const wine_differences::table t = wine_differences::parse(text);
    EXPECT_TRUE(t.faults.empty()) << t.faults.front();
    EXPECT_FALSE(t.declarations.empty());
    for (const wine_differences::declaration& d : t.declarations) {
        const std::string group = d.id.substr(0, d.id.find('.'));
        EXPECT_TRUE(group == "cli" || group == "batch" || group == "launch" || group == "console" || group == "pty")
            << "line " << d.line << ": " << d.id;
    }
}

}  // namespace
