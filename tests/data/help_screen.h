// Test-only: reads help_screen.txt, the tests' one copy of the help, for the unit tests and quorbit_check.exe.
#ifndef QUORBIT_TESTS_HELP_SCREEN_H
#define QUORBIT_TESTS_HELP_SCREEN_H

#include <string>
#include <vector>

// The help as help_screen.txt gives it: the title with {version} replaced, help lines 1 to 39, both prompts.
struct help_screen_data {
    std::string title;
    std::vector<std::string> lines;
    std::string more;
    std::string end;
    std::string fault;  // an entry that the file should not hold; "" when there is none
};

inline help_screen_data parse_help_screen(const std::string& text, const std::string& version)
{
    help_screen_data data;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string entry = text.substr(start, end - start);
        start = end + 1;
        if (entry.empty() || entry[0] == '#')
            continue;
        const std::size_t bar = entry.find('|');
        const std::string key = entry.substr(0, bar);
        const std::string value = bar == std::string::npos ? "" : entry.substr(bar + 1);
        if (key == "title")
            data.title = value;
        else if (key == "line")
            data.lines.push_back(value);
        else if (key == "more")
            data.more = value;
        else if (key == "end")
            data.end = value;
        else
            data.fault = "an entry \"" + key + "\" that help_screen.txt should not hold";
    }
    const std::size_t at = data.title.find("{version}");
    if (at != std::string::npos)
        data.title.replace(at, 9, version);
    return data;
}

#endif
