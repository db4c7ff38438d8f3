// Test-only: reads cli_cases.txt, the command-line case table, for the unit tests and the fuzzers' seeds.
#ifndef QUORBIT_TESTS_CLI_CASES_H
#define QUORBIT_TESTS_CLI_CASES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli_cases {

// One line of the table: "status | output | command", each field trimmed. Status P is the probe's
// (0 on 64-bit Windows, 1 on 32-bit), {bits} in the output is 64 or 32, and output and command take
// the escapes of bash's printf %b.
struct table_line {
    int number = 0;
    std::string text;  // as written, for failure messages
    std::string name;  // stable_name of the line, a test's, a check's and a seed's name (see parse_line)
    std::string command_text;  // the command field as written, escapes and all
    std::string command;       // the bytes that go into a batch file's line: the escapes taken
    std::string status;
    std::string output;                  // as written: {bits} and the escapes still in it
    std::vector<std::string> arguments;  // what main gets when a batch file runs the command
    std::string fault;                   // why the line cannot be run as written; "" when it can
};

inline bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline std::string trimmed(const std::string& text)
{
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && is_space(text[first]))
        ++first;
    while (last > first && is_space(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

inline int digit_value(char c, int base)
{
    const char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    const std::size_t at = std::string("0123456789abcdef").find(lower);
    return at != std::string::npos && static_cast<int>(at) < base ? static_cast<int>(at) : -1;
}

// \\ \a \b \e \f \n \r \t \v, \0NNN (octal), \xHH (one or two hex digits), \c (nothing after it); any
// other backslash stays as it is.
inline std::string printf_escapes(const std::string& text)
{
    const std::string letters = "\\abefnrtv";
    const std::string bytes = "\\\a\b\x1B\f\n\r\t\v";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        const std::size_t simple = letters.find(c);
        if (simple != std::string::npos) {
            out += bytes[simple];
        } else if (c == '0' || c == 'x') {
            const int base = c == '0' ? 8 : 16;
            int value = 0;
            int digits = 0;
            while (digits < (c == '0' ? 3 : 2) && i + 1 < text.size() && digit_value(text[i + 1], base) >= 0) {
                value = value * base + digit_value(text[++i], base);
                ++digits;
            }
            out += c == 'x' && digits == 0 ? std::string("\\x") : std::string(1, static_cast<char>(value));
        } else if (c == 'c') {
            break;
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

// The first thing wrong with a line is the one it is reported with.
inline void note(std::string* fault, const std::string& why)
{
    if (fault->empty())
        *fault = why;
}

inline std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// What cmd.exe hands on from a batch file's line: %% becomes %. A single %, cmd's own characters
// outside double quotes and line ends would make it do something else, so they are faults.
inline std::string as_cmd_passes(const std::string& command, std::string* fault)
{
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '%' && i + 1 < command.size() && command[i + 1] == '%')
            ++i;
        else if (c == '%')
            note(fault, "a single % is cmd's (write %% for one %)");
        else if (c == '\0' || c == '\r' || c == '\n')
            note(fault, "a NUL, CR or LF byte cannot stand in a batch file's command");
        else if (!quoted && std::string("&|<>^").find(c) != std::string::npos)
            note(fault, std::string("cmd takes ") + c + " outside double quotes for its own");
        quoted = c == '"' ? !quoted : quoted;
        out += c;
    }
    return out;
}

// The runtime start-up's split: at spaces and tabs outside double quotes, the quotes removed, "" an
// empty argument, no wildcards expanded. Where it is left to the runtime (backslashes right before a
// double quote, a doubled double quote inside a quoted stretch, an unclosed quote) the line is a fault.
inline std::vector<std::string> runtime_split(const std::string& command, std::string* fault)
{
    std::vector<std::string> arguments;
    std::string argument;
    bool in_argument = false;
    bool quoted = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        const char next = i + 1 < command.size() ? command[i + 1] : '\0';
        if (c == '\\' && next == '"') {
            note(fault, "a backslash right before a double quote is split as the runtime chooses");
        } else if (c == '"' && quoted && next == '"') {
            note(fault, "a doubled double quote inside a quoted stretch is split as the runtime chooses");
        } else if (c == '"') {
            quoted = !quoted;
            in_argument = true;
            continue;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_argument)
                arguments.push_back(argument);
            argument.clear();
            in_argument = false;
            continue;
        }
        argument += c;
        in_argument = true;
    }
    if (quoted)
        note(fault, "an unclosed double quote is split as the runtime chooses");
    if (in_argument)
        arguments.push_back(argument);
    return arguments;
}

// A name for a line of a table from its text alone, not its place, so that a line inserted or removed renames no
// other: the text's runs of letters and digits, each after a _, to 32 characters, then 8 hex digits of the
// FNV-1a hash of the text as written, which tells apart texts whose letters and digits agree (/v and "/v").
// words: the text whose letters and digits the name shows (the command with its escapes taken, say); written: the
// whole line, its fields as read, so that two lines of one command with other expectations are named apart.
inline std::string stable_name(const std::string& words, const std::string& written)
{
    std::string name;
    bool gap = false;
    for (char c : words) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            gap = !name.empty();
            continue;
        }
        if (name.size() + (gap ? 2 : 1) > 32)
            break;
        if (gap)
            name += '_';
        name += c;
        gap = false;
    }
    std::uint32_t hash = 2166136261u;
    for (char c : written)
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(hash));
    return name + (name.empty() ? "" : "_") + hex;
}

inline bool is_number(const std::string& status)
{
    const std::string digits = status.compare(0, 1, "-") == 0 ? status.substr(1) : status;
    return !digits.empty() && digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string::npos &&
           (digits[0] != '0' || digits == "0");
}

inline table_line parse_line(int number, const std::string& text)
{
    table_line line;
    line.number = number;
    line.text = text;
    const std::size_t bar1 = text.find('|');
    const std::size_t bar2 = bar1 == std::string::npos ? bar1 : text.find('|', bar1 + 1);
    line.command_text = bar2 == std::string::npos ? "" : trimmed(text.substr(bar2 + 1));
    line.command = printf_escapes(line.command_text);
    const std::string& command = line.command;
    if (bar2 == std::string::npos) {
        line.name = stable_name(command, trimmed(text));
        line.fault = "want three fields: status | output | command";
        return line;
    }
    line.status = trimmed(text.substr(0, bar1));
    line.output = trimmed(text.substr(bar1 + 1, bar2 - bar1 - 1));
    // The command's letters show, and the whole line is hashed: what a case expects is part of which case it is.
    line.name = stable_name(command, line.status + " | " + line.output + " | " + line.command_text);
    if (line.status != "P" && !is_number(line.status))
        note(&line.fault, "status \"" + line.status + "\" is neither P nor a number as %ERRORLEVEL% shows it");
    line.arguments = runtime_split(as_cmd_passes(command, &line.fault), &line.fault);
    return line;
}

// Every case of the table; empty lines and lines starting with # are not cases, as the checker reads it. Each line is
// named from its own text alone, so that no edit elsewhere renames it; a line that repeats an earlier one (the same
// command with the same expectations) is a fault, named apart by its line number so that it fails under its own name.
inline std::vector<table_line> parse_table(const std::string& text)
{
    std::vector<table_line> table;
    int number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string text_line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (text_line.empty() || text_line[0] == '#')
            continue;
        table_line line = parse_line(number, text_line);
        for (const table_line& earlier : table) {
            if (earlier.name != line.name)
                continue;
            line.fault = "line " + std::to_string(number) + " repeats line " + std::to_string(earlier.number) +
                         (earlier.command_text == line.command_text && earlier.status == line.status &&
                                  earlier.output == line.output
                              ? ": the same command with the same expectations"
                              : ": their names agree (" + line.name + "); change one of them");
            line.name += "_repeated_at_line_" + std::to_string(number);
            break;
        }
        table.push_back(line);
    }
    return table;
}

inline int status_on(const table_line& line, int bits)
{
    return line.status == "P" ? (bits == 64 ? 0 : 1) : std::stoi(line.status);
}

inline std::string output_on(const table_line& line, int bits)
{
    return printf_escapes(replaced(line.output, "{bits}", std::to_string(bits)));
}

}  // namespace cli_cases

#endif
