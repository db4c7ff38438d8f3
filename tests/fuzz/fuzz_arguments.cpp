// Fuzzes the argument walk: any argument vector and any probe answer must end with an allowed status and output.
//
// Input, front to back:
//   byte     bit 0: kernel32 does not load; bit 1: it has no IsWow64Process; bit 2: the call fails;
//            bits 3-4: standard output is 0 the console, 1 a file, 2 missing, 3 a file
//   4 bytes  little-endian, modulo the size of flag_cases below: the flag that IsWow64Process writes
//   byte     the argument count, modulo 41
//   then for each argument: 2 bytes, its length modulo 40001; a byte n; n bytes that are repeated to
//   fill the length ("x" when n is 0). A NUL byte, which no argument can hold, is taken as 0xFF.
#include "fake_system.h"
#include "fuzz_support.h"
#include "help.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

const std::string verbose_64 = " \xFE Windows version is 64 bit\r\n";
const std::string verbose_32 = " \xFE Windows version is 32 bit\r\n";
const std::string too_many = "Too many parameters: use Quorbit /? for help\r\n";

enum class end { probe, help, refused };

// Flags that IsWow64Process may write, with what the tool must make of each, worked out by hand:
// the answer is the flag's low 16 bits, any answer but 0 means 64-bit Windows, and only an answer
// of exactly 1 is named "64" in the verbose line.
struct flag_case {
    std::int32_t flag;
    int status;
    const std::string* verbose;
};

const flag_case flag_cases[] = {
    {0, 1, &verbose_32},           {1, 0, &verbose_64},          {2, 0, &verbose_32},
    {0x10000, 1, &verbose_32},     {0x10001, 0, &verbose_64},    {0xFFFF, 0, &verbose_32},
    {-1, 0, &verbose_32},          {0x7FFF0000, 1, &verbose_32}, {0x7FFF0001, 0, &verbose_64},
};

char fold(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The end that these arguments call for, worked out apart from main's own code.
end expected_end(const std::vector<std::string>& arguments, bool* verbose)
{
    *verbose = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i == 10)
            return end::refused;
        std::string argument = arguments[i];
        if (!argument.empty() && argument[0] == '-')
            argument[0] = '/';
        if (argument == "/?" || (argument.size() == 2 && argument[0] == '/' && fold(argument[1]) == 'H'))
            return end::help;
        if (argument.size() >= 2 && argument[0] == '/' && fold(argument[1]) == 'V')
            *verbose = true;
    }
    return end::probe;
}

std::size_t count_of(const std::string& haystack, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++count;
    return count;
}

std::size_t calls_starting(const std::string& prefix)
{
    std::size_t count = 0;
    for (const std::string& call : fake::the.calls)
        count += call.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return count;
}

// True when output is help lines 1, 2, ... k (k at least 1) and nothing else.
bool is_start_of_help_body(const std::string& output)
{
    std::string body;
    for (int line = 1; line < help_line_count && body.size() < output.size(); ++line)
        body += fuzz::body_output(line);
    return !output.empty() && body == output;
}

std::string describe(const std::vector<std::string>& arguments, int status)
{
    std::string text = "status " + std::to_string(status) + ", " + std::to_string(arguments.size()) + " arguments:";
    for (const std::string& argument : arguments)
        text += " [" + fuzz::shown(argument, 40) + "]";
    text += "\nstandard output: " + fuzz::shown(fake::the.stdout_sent);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::bytes in(data, size);
    const std::uint8_t setup = in.byte();
    const flag_case& flag = flag_cases[in.u32() % (sizeof flag_cases / sizeof flag_cases[0])];
    std::vector<std::string> arguments(in.byte() % 41);
    for (std::string& argument : arguments) {
        const std::size_t length = in.u16() % 40001;
        std::string pattern = in.text(in.byte());
        for (char& c : pattern)
            c = c == '\0' ? '\xFF' : c;
        if (pattern.empty())
            pattern = "x";
        while (argument.size() < length)
            argument += pattern;
        argument.resize(length);
    }

    fake::reset(80, 25, 25);
    fake::the.kernel32_loads = (setup & 1) == 0;
    fake::the.exports_is_wow64_process = (setup & 2) == 0;
    fake::the.is_wow64_process_succeeds = (setup & 4) == 0;
    fake::the.wow64_flag = flag.flag;
    const fake::stdout_kind kinds[] = {fake::stdout_kind::console, fake::stdout_kind::file, fake::stdout_kind::none,
                                       fake::stdout_kind::file};
    fake::the.stdout_is = kinds[(setup >> 3) & 3];
    // If the help comes up, the user closes it at its first prompt.
    fake::then_press(fake::key::escape);

    int status = -1;
    try {
        status = fake::run(arguments);
    } catch (const fake::hung& h) {
        fuzz::broken(__FILE__, __LINE__, "the run ended", h.where + "\n" + describe(arguments, status));
    }
    const std::string context = describe(arguments, status);
    const std::string& output = fake::the.stdout_sent;
    const std::size_t probes = calls_starting("LoadLibraryA");
    const std::size_t helps = count_of(fake::the.console_bytes, fuzz::title_bar());

    // What holds whatever the arguments are.
    FUZZ_CHECK(status == 0 || status == 1, context);
    FUZZ_CHECK(output.empty() || output == verbose_64 || output == verbose_32 || output == too_many ||
                   (helps == 1 && is_start_of_help_body(output)),
               context);
    FUZZ_CHECK(probes <= 1, context);
    FUZZ_CHECK(helps <= 1, context);
    FUZZ_CHECK(helps == 0 || fake::the.calls.empty(), context);
    FUZZ_CHECK(output != too_many || fake::the.calls.empty(), context);

    // Which of the three ends, and with what.
    bool verbose = false;
    const bool asked = fake::the.kernel32_loads && fake::the.exports_is_wow64_process &&
                       fake::the.is_wow64_process_succeeds;
    // A probe that cannot ask answers 0: not 64-bit.
    const int want_status = asked ? flag.status : 1;
    const std::string& want_line = asked ? *flag.verbose : verbose_32;
    switch (expected_end(arguments, &verbose)) {
    case end::probe:
        FUZZ_CHECK(probes == 1 && helps == 0, context);
        FUZZ_CHECK(status == want_status, context + "\nflag " + std::to_string(flag.flag));
        FUZZ_CHECK(output == (verbose ? want_line : ""), context + "\nflag " + std::to_string(flag.flag));
        break;
    case end::help:
        FUZZ_CHECK(probes == 0 && helps == 1 && status == 0, context);
        break;
    case end::refused:
        FUZZ_CHECK(probes == 0 && helps == 0 && status == 1 && output == too_many, context);
        break;
    }
    return 0;
}
