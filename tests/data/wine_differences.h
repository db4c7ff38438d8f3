// Test-only: reads wine_differences.txt, where each difference between a Wine and Windows is declared for the
// check that shows it, and judges a check's outcome under Wine against it. quorbit_check.exe builds the table in;
// the unit tests hold the reading and the judging to their cases.
#ifndef QUORBIT_TESTS_WINE_DIFFERENCES_H
#define QUORBIT_TESTS_WINE_DIFFERENCES_H

#include "cli_cases.h"

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace wine_differences {

// One line of the table: "ID | WINE | WHAT", each field trimmed as the case table's are; WINE is Wine major
// versions separated by spaces, or * for every Wine. # starts a comment.
struct declaration {
    int line = 0;
    std::string id;
    std::vector<int> versions;  // empty: every Wine
    std::string what;
};

struct table {
    std::vector<declaration> declarations;
    std::vector<std::string> faults;  // "line N: what is wrong with it", one for each line that cannot be read
};

// The leading number of a version as wine_get_version gives it ("8.0", "10.0-rc2"); 0 when there is none.
inline int major_version(const std::string& version)
{
    int major = 0;
    std::size_t at = 0;
    while (at < version.size() && at < 4 && version[at] >= '0' && version[at] <= '9')
        major = major * 10 + (version[at++] - '0');
    return major;
}

// "" when field holds the versions, each a number from 1 on; else what is wrong with it.
inline std::string read_versions(const std::string& field, declaration* d)
{
    if (field == "*")
        return "";
    for (std::size_t at = 0; at < field.size();) {
        while (at < field.size() && cli_cases::is_space(field[at]))
            ++at;
        std::size_t end = at;
        while (end < field.size() && !cli_cases::is_space(field[end]))
            ++end;
        const std::string word = field.substr(at, end - at);
        at = end;
        if (word.empty())
            continue;
        if (word.find_first_not_of("0123456789") != std::string::npos || word.size() > 4 || major_version(word) == 0)
            return "Wine version \"" + word + "\" is neither a major version from 1 on nor *";
        d->versions.push_back(major_version(word));
    }
    return d->versions.empty() ? "no Wine version: give major versions, or * for every Wine" : "";
}

inline table parse(const std::string& text)
{
    table t;
    int number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        line = cli_cases::trimmed(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        const std::size_t bar1 = line.find('|');
        const std::size_t bar2 = bar1 == std::string::npos ? bar1 : line.find('|', bar1 + 1);
        if (bar2 == std::string::npos) {
            t.faults.push_back(where + "want three fields: ID | WINE | WHAT");
            continue;
        }
        declaration d;
        d.line = number;
        d.id = cli_cases::trimmed(line.substr(0, bar1));
        d.what = cli_cases::trimmed(line.substr(bar2 + 1));
        std::string fault = read_versions(cli_cases::trimmed(line.substr(bar1 + 1, bar2 - bar1 - 1)), &d);
        if (d.id.empty() || d.id.find_first_of(" \t") != std::string::npos)
            fault = "the id \"" + d.id + "\" is not one word";
        else if (d.what.empty() && fault.empty())
            fault = "no WHAT: say what differs";
        for (const declaration& earlier : t.declarations) {
            if (fault.empty() && earlier.id == d.id)
                fault = d.id + " is declared already, at line " + std::to_string(earlier.line);
        }
        if (fault.empty())
            t.declarations.push_back(d);
        else
            t.faults.push_back(where + fault);
    }
    return t;
}

// A fault for each declaration whose id names none of the checks known.
inline std::vector<std::string> unknown_ids(const table& t, const std::set<std::string>& known)
{
    std::vector<std::string> faults;
    for (const declaration& d : t.declarations) {
        if (known.count(d.id) == 0)
            faults.push_back("line " + std::to_string(d.line) + ": no check has the id " + d.id);
    }
    return faults;
}

// The declaration of a difference for the check under this Wine major version, or null.
inline const declaration* declared(const table& t, const std::string& id, int major)
{
    for (const declaration& d : t.declarations) {
        if (d.id != id)
            continue;
        if (d.versions.empty())
            return &d;
        for (int version : d.versions) {
            if (version == major)
                return &d;
        }
    }
    return nullptr;
}

// What a check saw: it passed, it failed, or it could not show here what it looks for (measured: the host does
// something else than Windows, so that passing would prove nothing).
enum class outcome { passed, failed, unshown };
enum class verdict { ok, fail, skipped };

struct judgement {
    verdict kind;
    std::string message;
};

// The verdict on one check. wine: the version wine_get_version gave, "" on Windows, where every check counts as
// it came and one that cannot be shown is skipped. Under Wine, a declared difference that shows is skipped with
// what was measured, and one that does not show fails as stale; a check that could not be shown and has no
// declaration fails. deadline_cut: the check's time ran out with the whole check's, which says nothing of Wine,
// so that no declaration excuses it.
inline judgement judge(outcome seen, const std::string& detail, bool deadline_cut, const declaration* d,
                       const std::string& wine)
{
    if (wine.empty())
        return {seen == outcome::passed ? verdict::ok : seen == outcome::failed ? verdict::fail : verdict::skipped,
                detail};
    const std::string under = "under Wine " + std::to_string(major_version(wine));
    if (d == nullptr) {
        if (seen == outcome::unshown)
            return {verdict::fail, "not shown " + under + ", and no difference is declared for it: " + detail};
        return {seen == outcome::passed ? verdict::ok : verdict::fail, detail};
    }
    const std::string declaration_text = "declared at line " + std::to_string(d->line) + ": " + d->what;
    if (seen == outcome::passed)
        return {verdict::fail, "passes " + under + ": its declaration is stale (" + declaration_text + ")"};
    if (deadline_cut)
        return {verdict::fail, detail};
    return {verdict::skipped, "differs " + under + " as " + declaration_text + "; measured: " + detail};
}

}  // namespace wine_differences

#endif
