// Quorbit's entry point: walks the arguments, asks the probe and turns its answer into the exit status.
#include "main.h"

#include "help.h"
#include "platform.h"
#include "probe.h"

#include <cstring>

namespace {

// Case folding for the 26 ASCII letters only: no locale may change what a switch means.
char fold(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equal_ignoring_case(const char* a, const char* b)
{
    for (; *a != '\0' && fold(*a) == fold(*b); ++a, ++b) {
    }
    return fold(*a) == fold(*b);
}

// Compares at most count characters, stopping at the end of the shorter string.
bool starts_with_ignoring_case(const char* text, const char* prefix, int count)
{
    for (int i = 0; i < count; ++i) {
        if (fold(text[i]) != fold(prefix[i]))
            return false;
        if (text[i] == '\0')
            return true;
    }
    return true;
}

bool is_help_switch(const char* argument)
{
    return std::strcmp(argument, "/?") == 0 || equal_ignoring_case(argument, "/H");
}

}  // namespace

int main(int argc, char* argv[])
{
    short verbose = 0;
    short parameter_count = 0;

    for (int i = 1; i < argc; ++i) {
        char* argument = argv[i];
        if (argument[0] == '-')
            argument[0] = '/';

        if (parameter_count >= max_parameters) {
            sys::print("Too many parameters");
            sys::print("%s", usage_hint);
            sys::exit_process(status_not_64_bit);
        }
        ++parameter_count;

        if (is_help_switch(argument))
            help_show(0x40, 7, 0);
        if (starts_with_ignoring_case(argument, "/V", 2))
            verbose = 1;
    }

    const short answer = wow64_probe();
    const int status = answer != 0 ? status_64_bit : status_not_64_bit;
    if (verbose != 0)
        sys::print(" \xFE Windows version is %s bit\n", answer == 1 ? "64" : "32");
    return status;
}
