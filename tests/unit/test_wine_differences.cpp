// The table of declared differences between Wine and Windows (tests/data/wine_differences.txt): how it is read, and
// how quorbit_check.exe judges a check's outcome by it.
#include "data_paths.h"
#include "wine_differences.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using wine_differences::verdict;

TEST(WineDifferences, ReadsDeclarationsAndLeavesOutComments)
{
    const wine_differences::table t = wine_differences::parse(
        "# a comment\n\n batch.andor | 8 | output | \"64 \\r\\n32\\r\\n\" | both sides run  # and a comment after it\n"
        "pty.home|8 10|queued|\"VK 24 # not a comment | nor a bar\"|keys | as the keypad's\r\n"
        "console.vt-page-down | * | queued | \"\\x1B[6~\\\\\\\"\\t\" | key records\n");
    ASSERT_TRUE(t.faults.empty()) << t.faults.front();
    ASSERT_EQ(t.declarations.size(), 3u);
    EXPECT_EQ(t.declarations[0].line, 3);
    EXPECT_EQ(t.declarations[0].id, "batch.andor");
    EXPECT_EQ(t.declarations[0].versions, std::vector<int>({8}));
    EXPECT_EQ(t.declarations[0].aspect, "output");
    // The value is kept as written, with its quotes and escapes, not unescaped.
    EXPECT_EQ(t.declarations[0].value, "\"64 \\r\\n32\\r\\n\"");
    EXPECT_EQ(t.declarations[0].why, "both sides run");
    // Several versions in one field are separated by spaces.
    EXPECT_EQ(t.declarations[1].versions, std::vector<int>({8, 10}));
    EXPECT_EQ(t.declarations[1].value, "\"VK 24 # not a comment | nor a bar\"");
    EXPECT_EQ(t.declarations[1].why, "keys | as the keypad's");
    // A version field of * leaves the list empty, and declared then matches any major version, as
    // the lookup of 11 shows.
    EXPECT_TRUE(t.declarations[2].versions.empty());
    EXPECT_EQ(t.declarations[2].value, "\"\\x1B[6~\\\\\\\"\\t\"");

    // declared needs both the id and a listed major version; otherwise it returns nullptr.
    EXPECT_EQ(wine_differences::declared(t, "batch.andor", 8), &t.declarations[0]);
    EXPECT_EQ(wine_differences::declared(t, "batch.andor", 10), nullptr);
    EXPECT_EQ(wine_differences::declared(t, "pty.home", 10), &t.declarations[1]);
    EXPECT_EQ(wine_differences::declared(t, "console.vt-page-down", 11), &t.declarations[2]);
    EXPECT_EQ(wine_differences::declared(t, "pty.page-up", 8), nullptr);
}

// A bad line costs only itself: parsing goes on, and the good line after it is still kept. The
// rules shown are exactly five fields, positive whole versions (a * only on its own), a one-word
// id and aspect, and a value that is one double-quoted string with nothing after it. Inside the
// value, only known escapes are allowed, \x takes two upper-case hex digits, and no raw tab may
// appear. The WHY field must not be empty once its comment is gone.
TEST(WineDifferences, EachLineThatCannotBeReadIsAFaultOfItsOwn)
{
    const struct {
        const char* line;
        const char* fault;  // a part of what the fault says
    } lines[] = {
        {"batch.andor | 8 | output | \"x\"", "five fields"},
        {"batch.andor | 8 | output", "five fields"},
        {"batch.andor | 8 | output | \"x | y", "five fields"},
        {"batch.andor", "five fields"},
        {"batch.andor | 8.0 | output | \"x\" | y", "\"8.0\""},
        {"batch.andor | eight | output | \"x\" | y", "\"eight\""},
        {"batch.andor | 0 | output | \"x\" | y", "\"0\""},
        {"batch.andor | 8 * | output | \"x\" | y", "\"*\""},
        {"batch.andor |  | output | \"x\" | y", "no Wine version"},
        {"batch andor | 8 | output | \"x\" | y", "not one word"},
        {" | 8 | output | \"x\" | y", "not one word"},
        {"batch.andor | 8 | the output | \"x\" | y", "aspect \"the output\""},
        {"batch.andor | 8 |  | \"x\" | y", "aspect \"\""},
        {"batch.andor | 8 | output | x | y", "a string in double quotes"},
        {"batch.andor | 8 | output | \"x\" z | y", "a string in double quotes"},
        {"batch.andor | 8 | output | \"a\\x0d\" | y", "two hex digits, upper case"},
        {"batch.andor | 8 | output | \"a\\x0\" | y", "two hex digits"},
        {"batch.andor | 8 | output | \"a\\e\" | y", "\\e is none of"},
        {"batch.andor | 8 | output | \"a\tb\" | y", "byte 9 stands in it"},
        {"batch.andor | 8 | output | \"x\" |  # why, in a comment", "no WHY"},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l.line);
        const wine_differences::table t =
            wine_differences::parse(std::string("# first\n") + l.line + "\npty.home | 8 | queued | \"k\" | w\n");
        ASSERT_EQ(t.faults.size(), 1u);
        // compare looks only at the first eight characters, the prefix every fault carries.
        EXPECT_EQ(t.faults[0].compare(0, 8, "line 2: "), 0) << t.faults[0];
        EXPECT_NE(t.faults[0].find(l.fault), std::string::npos) << t.faults[0];
        ASSERT_EQ(t.declarations.size(), 1u);
        EXPECT_EQ(t.declarations[0].id, "pty.home");
    }
    // An id may appear only once, even for other Wine versions; listing it twice is a fault that
    // names both lines.
    const wine_differences::table twice =
        wine_differences::parse("pty.home | 8 | queued | \"k\" | w\npty.home | 10 | queued | \"k\" | w\n");
    ASSERT_EQ(twice.faults.size(), 1u);
    EXPECT_NE(twice.faults[0].find("line 2: pty.home is declared already, at line 1"), std::string::npos);
}

TEST(WineDifferences, AnIdThatNamesNoCheckOrAnAspectItDoesNotMeasureIsAFault)
{
    const wine_differences::table t = wine_differences::parse(
        "batch.andor | 8 | output | \"x\" | y\n\nbatch.gone | 8 | output | \"x\" | y\n"
        "batch.calling | 8 | screen | \"x\" | y\nlaunch.table | 8 | output | \"x\" | y\n");
    const std::vector<std::string> faults = wine_differences::unknown_ids(
        t, {{"batch.andor", {"status", "output"}}, {"batch.calling", {"output"}}, {"launch.table", {}}});
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_EQ(faults[0], "line 3: no check has the id batch.gone");
    EXPECT_EQ(faults[1], "line 4: batch.calling measures no screen (it measures output)");
    EXPECT_EQ(faults[2], "line 5: launch.table measures no output (nothing a Wine could show otherwise)");
    // Those apply to no check: only the declaration that names a check and an aspect it measures is left.
    const wine_differences::table kept = wine_differences::applicable(
        t, {{"batch.andor", {"status", "output"}}, {"batch.calling", {"output"}}, {"launch.table", {}}});
    // The three declarations that unknown_ids faulted are dropped, leaving batch.andor.
    ASSERT_EQ(kept.declarations.size(), 1u);
    EXPECT_EQ(kept.declarations[0].id, "batch.andor");
}

TEST(WineDifferences, MajorVersionAsWineGivesIt)
{
    // The major version is the leading number. Text with no leading number gives 0, a version no
    // table line may name, since 0 is refused in the versions field.
    EXPECT_EQ(wine_differences::major_version("8.0"), 8);
    EXPECT_EQ(wine_differences::major_version("10.0"), 10);
    EXPECT_EQ(wine_differences::major_version("9.0-rc2"), 9);
    EXPECT_EQ(wine_differences::major_version("?"), 0);
    EXPECT_EQ(wine_differences::major_version(""), 0);
}

// The findings that the verdicts are asked about: batch.andor's, as its check measures them.
wine_differences::aspect output(const char* seen, bool as_windows)
{
    // The message quotes what was seen and what is wanted; the verdicts below search it for these
    // words.
    return {"output", seen, as_windows, std::string("output ") + seen + ", want \"64 \\r\\n\""};
}

wine_differences::aspect status(const char* seen, bool as_windows)
{
    return {"status", seen, as_windows, std::string("status ") + seen + ", want 0"};
}

// An empty failure or unshown text means there is none; cut marks a check that the whole check's
// deadline ended.
wine_differences::finding found(std::vector<wine_differences::aspect> aspects, const char* failure = "",
                                const char* unshown = "", bool cut = false)
{
    wine_differences::finding f;
    f.aspects = aspects;
    f.failure = failure;
    f.unshown = unshown;
    f.deadline_cut = cut;
    return f;
}

// Every kind of finding on Windows and under Wine, with and without a declaration that applies: a declaration
// excuses its aspect, and only with exactly the value it declares.
TEST(WineDifferences, Verdicts)
{
    const wine_differences::table t =
        wine_differences::parse("\n\nbatch.andor | 8 | output | \"64 \\r\\n32\\r\\n\" | both sides run\n");
    ASSERT_EQ(t.declarations.size(), 1u);
    const wine_differences::declaration* d = &t.declarations[0];
    const char* const windows = "\"64 \\r\\n\"";
    const char* const wine8 = "\"64 \\r\\n32\\r\\n\"";
    using wine_differences::basis;
    // declared picks whether judge gets the declaration or nullptr. Looking the declaration up by
    // Wine version is the caller's part, so the Wine 10 case passes none. Any aspect unlike
    // Windows that is not declared, a failure text, a hang or a deadline cut still fails. Passing
    // as Windows while declared fails as stale. What a check could not show is a skip on Windows,
    // but under Wine it fails unless a declaration applies, and even then it skips only if nothing
    // else failed.
    const struct {
        const char* what;
        wine_differences::finding f;
        bool declared;
        const char* wine;
        verdict want;
        basis against;
        const char* message;  // a part of it
    } cases[] = {
        {"as Windows", found({output(windows, true), status("0", true)}), false, "", verdict::ok, basis::windows, ""},
        {"output unlike Windows", found({output(wine8, false), status("0", true)}), false, "", verdict::fail,
         basis::windows, "output \"64 \\r\\n32\\r\\n\", want"},
        {"errors", found({output(windows, true)}, "standard error: \"junk\""), false, "", verdict::fail, basis::windows,
         "standard error: \"junk\""},
        {"unshown on Windows", found({}, "", "no pseudoconsole here"), false, "", verdict::skipped, basis::unshown,
         "no pseudoconsole here"},
        {"unshown and failed on Windows", found({}, "status 1, want 0", "no pseudoconsole here"), false, "",
         verdict::fail, basis::windows, "status 1, want 0"},
        // The table is not read on Windows: a declaration, if one were found, changes nothing.
        {"declared, on Windows", found({output(wine8, false)}), true, "", verdict::fail, basis::windows, "want"},
        {"as Windows under Wine", found({output(windows, true)}), false, "8.0", verdict::ok, basis::windows, ""},
        {"undeclared under Wine", found({output(wine8, false)}), false, "8.0", verdict::fail, basis::windows, "want"},
        {"unshown under Wine", found({}, "", "no key"), false, "8.0", verdict::fail, basis::windows,
         "not shown under Wine 8, and no difference is declared for it: no key"},
        {"as declared", found({output(wine8, false), status("0", true)}), true, "8.0", verdict::ok, basis::declared,
         "output \"64 \\r\\n32\\r\\n\" under Wine 8, as declared at line 3"},
        {"stale", found({output(windows, true), status("0", true)}), true, "8.0", verdict::fail, basis::declared,
         "passes under Wine 8: its declaration is stale (declared at line 3: output"},
        {"another value", found({output("\"32\\r\\n\"", false)}), true, "8.0", verdict::fail, basis::declared,
         "output \"32\\r\\n\" under Wine 8, not \"64 \\r\\n32\\r\\n\" as declared at line 3"},
        // The two findings that a declaration once turned into skips: junk on standard error, and a hang.
        {"declared, with junk on standard error", found({output(wine8, false), status("0", true)},
                                                        "standard error: \"junk\""),
         true, "8.0", verdict::fail, basis::declared, "standard error: \"junk\""},
        {"declared, hung", found({}, "did not end within 15000 ms, so it was ended, with all it started"), true, "8.0",
         verdict::fail, basis::declared, "did not end within 15000 ms"},
        {"declared, cut by the deadline", found({}, "ended at the whole check's deadline (50 s)", "", true), true,
         "8.0", verdict::fail, basis::declared, "no output was measured under Wine 8"},
        {"declared, another aspect unlike Windows", found({output(wine8, false), status("1", false)}), true, "8.0",
         verdict::fail, basis::declared, "status 1, want 0"},
        {"declared and unshown as declared", found({output(wine8, false)}, "", "no event raised"), true, "8.0",
         verdict::skipped, basis::unshown, "not shown: no event raised; output"},
        {"declared and unshown, the rest failed", found({output(wine8, false)}, "status 1, want 0", "no event raised"),
         true, "8.0", verdict::fail, basis::declared, "status 1, want 0"},
        {"declared for another Wine", found({output(wine8, false)}), false, "10.0", verdict::fail, basis::windows,
         "want"},
    };
    for (const auto& c : cases) {
        // The trace names the case and the Wine version, so a failing row can be found.
        SCOPED_TRACE(std::string(c.what) + " under \"" + c.wine + "\"");
        const wine_differences::judgement j = wine_differences::judge(c.f, c.declared ? d : nullptr, c.wine);
        EXPECT_EQ(j.kind, c.want);
        EXPECT_EQ(j.against, c.against);
        // A case with an empty expected message checks only kind and basis, since finding an empty
        // string always succeeds.
        EXPECT_NE(j.message.find(c.message), std::string::npos) << j.message;
    }
}

// The committed table reads whole, each id in a group the checker has.
TEST(WineDifferences, TheCommittedTable)
{
    // Binary mode hands parse the bytes as committed; parse drops a CR before an LF itself.
    std::ifstream file(wine_differences_path, std::ios::binary);
    ASSERT_TRUE(file.is_open()) << wine_differences_path;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const wine_differences::table t = wine_differences::parse(text);
    // The fault is streamed only when the expectation fails, so front is never called on an empty
    // list.
    EXPECT_TRUE(t.faults.empty()) << t.faults.front();
    EXPECT_FALSE(t.declarations.empty());
    for (const wine_differences::declaration& d : t.declarations) {
        // The group is the id up to its first dot; an id with no dot is its own group.
        const std::string group = d.id.substr(0, d.id.find('.'));
        EXPECT_TRUE(group == "cli" || group == "batch" || group == "launch" || group == "console" || group == "pty")
            << "line " << d.line << ": " << d.id;
    }
}

}  // namespace
