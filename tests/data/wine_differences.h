// Test-only: reads wine_differences.txt, where each difference between a Wine and Windows is declared for the
// check that shows it, as what that Wine shows instead, and judges a check's findings under Wine against it.
// quorbit_check.exe builds the table in; the unit tests hold the reading and the judging to their cases.
#ifndef QUORBIT_TESTS_WINE_DIFFERENCES_H
#define QUORBIT_TESTS_WINE_DIFFERENCES_H

#include "cli_cases.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace wine_differences {

// One line of the table: "ID | WINE | ASPECT | VALUE | WHY". WINE is Wine major versions separated by spaces, or *
// for every Wine; ASPECT is one of the things the check measures, and VALUE what that Wine shows for it, a quoted
// string as the checker writes one ("\r", "\n", "\t", "\\", "\"" and "\xNN" for the other bytes that are not
// printable). # starts a comment, outside VALUE.
struct declaration {
    int line = 0;
    std::string id;
    std::vector<int> versions;  // empty: every Wine
    std::string aspect;
    std::string value;  // as written, quotes included: what the checker's quoted form of the measurement must be
    std::string why;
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

// Where the quoted string that starts at `from` ends (just after its closing quote), or npos when it does not close.
inline std::size_t quoted_end(const std::string& text, std::size_t from)
{
    for (std::size_t at = from + 1; at < text.size(); ++at) {
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '"')
            return at + 1;
    }
    return std::string::npos;
}

// "" when value is written as the checker writes a quoted string, so that its measurement can ever match it.
inline std::string value_fault(const std::string& value)
{
    const std::string how = "VALUE " + value + " is not written as the checker quotes what it measured";
    if (value.size() < 2 || value[0] != '"' || quoted_end(value, 0) != value.size())
        return how + ": a string in double quotes";
    const std::string hex = "0123456789ABCDEF";
    for (std::size_t at = 1; at + 1 < value.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(value[at]);
        if (c < 0x20 || c >= 0x7F)
            return how + ": byte " + std::to_string(c) + " stands in it as it is, not as \\xNN";
        if (c != '\\')
            continue;
        const char escape = value[++at];
        if (escape == 'x') {
            if (at + 2 >= value.size() || hex.find(value[at + 1]) == std::string::npos ||
                hex.find(value[at + 2]) == std::string::npos)
                return how + ": \\x wants two hex digits, upper case";
            at += 2;
        } else if (std::string("rnt\\\"").find(escape) == std::string::npos) {
            return how + std::string(": \\") + escape + " is none of \\r \\n \\t \\\\ \\\" \\xNN";
        }
    }
    return "";
}

inline bool is_aspect_name(const std::string& word)
{
    return !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos;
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
        // The comment starts at the first # outside a quoted string.
        for (std::size_t at = 0; at < line.size(); ++at) {
            if (line[at] == '"') {
                const std::size_t closed = quoted_end(line, at);
                if (closed == std::string::npos)
                    break;
                at = closed - 1;
            } else if (line[at] == '#') {
                line.erase(at);
                break;
            }
        }
        line = cli_cases::trimmed(line);
        if (line.empty())
            continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        std::size_t bars[3];
        std::size_t from = 0;
        bool three = true;
        for (std::size_t& bar : bars) {
            bar = line.find('|', from);
            three = three && bar != std::string::npos;
            from = three ? bar + 1 : line.size();
        }
        const std::size_t value_start = three ? line.find_first_not_of(" \t", bars[2] + 1) : std::string::npos;
        const std::size_t value_end =
            value_start != std::string::npos && line[value_start] == '"' ? quoted_end(line, value_start) : value_start;
        const std::size_t bar4 = value_end == std::string::npos ? value_end : line.find('|', value_end);
        if (bar4 == std::string::npos) {
            t.faults.push_back(where + "want five fields: ID | WINE | ASPECT | VALUE | WHY");
            continue;
        }
        declaration d;
        d.line = number;
        d.id = cli_cases::trimmed(line.substr(0, bars[0]));
        d.aspect = cli_cases::trimmed(line.substr(bars[1] + 1, bars[2] - bars[1] - 1));
        d.value = cli_cases::trimmed(line.substr(value_start, bar4 - value_start));
        d.why = cli_cases::trimmed(line.substr(bar4 + 1));
        std::string fault = read_versions(cli_cases::trimmed(line.substr(bars[0] + 1, bars[1] - bars[0] - 1)), &d);
        if (d.id.empty() || d.id.find_first_of(" \t") != std::string::npos)
            fault = "the id \"" + d.id + "\" is not one word";
        else if (fault.empty() && !is_aspect_name(d.aspect))
            fault = "the aspect \"" + d.aspect + "\" is not one word of lower-case letters and dashes";
        else if (fault.empty())
            fault = value_fault(d.value);
        if (fault.empty() && d.why.empty())
            fault = "no WHY: say why this Wine shows it";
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

// The checks known, each with the aspects it measures.
using known_checks = std::map<std::string, std::vector<std::string>>;

// "" when the declaration names a check known and an aspect that it measures; else what is wrong with it.
inline std::string unmeasured(const declaration& d, const known_checks& known)
{
    const auto check = known.find(d.id);
    if (check == known.end())
        return "no check has the id " + d.id;
    std::string aspects;
    for (const std::string& aspect : check->second) {
        if (aspect == d.aspect)
            return "";
        aspects += (aspects.empty() ? "" : ", ") + aspect;
    }
    return d.id + " measures no " + d.aspect + " (" +
           (aspects.empty() ? "nothing a Wine could show otherwise" : "it measures " + aspects) + ")";
}

// A fault for each declaration whose id names none of the checks known, or an aspect that its check does not measure.
inline std::vector<std::string> unknown_ids(const table& t, const known_checks& known)
{
    std::vector<std::string> faults;
    for (const declaration& d : t.declarations) {
        const std::string fault = unmeasured(d, known);
        if (!fault.empty())
            faults.push_back("line " + std::to_string(d.line) + ": " + fault);
    }
    return faults;
}

// The table without the declarations that unknown_ids finds fault with: those apply to no check.
inline table applicable(table t, const known_checks& known)
{
    std::vector<declaration> kept;
    for (const declaration& d : t.declarations) {
        if (unmeasured(d, known).empty())
            kept.push_back(d);
    }
    t.declarations = kept;
    return t;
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

// One thing a check measured that a Wine may show otherwise: its name, what was measured as a quoted string (the form
// a declaration's VALUE takes), whether that is what Windows gives, and what differed when it is not.
struct aspect {
    std::string name;
    std::string seen;
    bool as_windows;
    std::string unlike;
};

// All that a check found.
struct finding {
    std::string failure;          // what differed apart from its aspects; "" when nothing did
    std::vector<aspect> aspects;  // what it measured that a declaration may speak of
    std::string unshown;          // why this host cannot show what the check looks for, as measured; "" when it can
    bool deadline_cut = false;    // one of its waits ran out because the whole check's deadline had shortened it
};

enum class verdict { ok, fail, skipped };
// What the verdict was judged against: Windows' expectations, what the table declares for this Wine, or nothing,
// since the check could not show what it looks for here.
enum class basis { windows, declared, unshown };

struct judgement {
    verdict kind;
    basis against;
    std::string message;
};

// What differed: each aspect that is not as Windows gives it but `except`, then the rest of the failure.
inline std::string differences(const finding& f, const std::string& except)
{
    std::string said;
    for (const aspect& a : f.aspects) {
        if (!a.as_windows && a.name != except)
            said += (said.empty() ? "" : "; ") + a.unlike;
    }
    if (!f.failure.empty())
        said += (said.empty() ? "" : "; ") + f.failure;
    return said;
}

// The verdict on one check. wine: the version wine_get_version gave, "" on Windows, where every check counts as it
// came and one that cannot be shown is skipped. Under Wine, a check with no declaration is judged as on Windows, but
// one that cannot be shown fails. A declaration excuses one aspect, as Wine's own conformance tests' todo_wine
// excuses one assertion and not the test: that aspect must be exactly the value declared, everything else as on
// Windows; it is stale, and fails, when the aspect is as Windows gives it. A check that cannot be shown here passes
// only as declared, and is then skipped.
inline judgement judge(const finding& f, const declaration* d, const std::string& wine)
{
    const bool unshown = !f.unshown.empty();
    const std::string failed = differences(f, "");
    if (wine.empty()) {
        if (!failed.empty())
            return {verdict::fail, basis::windows, failed};
        return unshown ? judgement{verdict::skipped, basis::unshown, f.unshown} : judgement{verdict::ok, basis::windows, ""};
    }
    const std::string under = "under Wine " + std::to_string(major_version(wine));
    if (d == nullptr) {
        if (!failed.empty())
            return {verdict::fail, basis::windows, failed};
        if (unshown)
            return {verdict::fail, basis::windows, "not shown " + under + ", and no difference is declared for it: " + f.unshown};
        return {verdict::ok, basis::windows, ""};
    }
    const std::string declaration_text =
        "declared at line " + std::to_string(d->line) + ": " + d->aspect + " " + d->value + ", " + d->why;
    const aspect* a = nullptr;
    for (const aspect& measured : f.aspects) {
        if (measured.name == d->aspect)
            a = &measured;
    }
    const std::string rest = differences(f, d->aspect);
    std::string wrong;
    if (a == nullptr)
        wrong = "no " + d->aspect + " was measured " + under + ", so it cannot be held to its declaration (" +
                declaration_text + ")";
    else if (a->as_windows)
        wrong = "passes " + under + ": its declaration is stale (" + declaration_text + ")";
    else if (a->seen != d->value)
        wrong = d->aspect + " " + a->seen + " " + under + ", not " + d->value + " as " + declaration_text + " (" +
                a->unlike + ")";
    if (!wrong.empty() || !rest.empty())
        return {verdict::fail, basis::declared, rest.empty() ? wrong : wrong.empty() ? rest : wrong + "; " + rest};
    const std::string as_declared =
        d->aspect + " " + a->seen + " " + under + ", as declared at line " + std::to_string(d->line) + " (" + d->why + ")";
    if (unshown)
        return {verdict::skipped, basis::unshown, "not shown: " + f.unshown + "; " + as_declared};
    return {verdict::ok, basis::declared, as_declared};
}

}  // namespace wine_differences

#endif
