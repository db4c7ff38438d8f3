// Test-only: quorbit_check.exe's console group: Quorbit.exe in a console of the checker's own, as the user sees it.
#ifndef QUORBIT_CONSOLE_CHECKS_H
#define QUORBIT_CONSOLE_CHECKS_H

#include "check_core.h"

#include <string>
#include <vector>

// What the console group needs from the rest of the check.
struct console_setting {
    std::string work;      // the check's folder, ending in a backslash, with Quorbit.exe in it
    std::string bits;      // "64" or "32": the answer that is right here
    std::string by_probe;  // "0" or "1": the status that answer gives
    std::string wine;      // Wine's version, "" on Windows
};

// The group's checks, whether they run or not.
std::vector<check_info> console_checks();

// Runs the console group and reports each of its checks. This process leaves its own console meanwhile and
// makes one of its own; it is back where its output goes when this returns.
void check_console(const console_setting& setting);

// The probe that tells what this Windows (or Wine) does with a program interrupted by Ctrl+C, run as
// "quorbit_check.exe --interrupt-probe MARKER MS" in a console of its own: its control handler writes MARKER and
// lets the event go on, then it writes MARKER.raised and raises Ctrl+C, and if nothing has ended it MS later it
// ends with status 3.
// Windows runs the handler and ends it with 0xC000013A.
int interrupt_probe(const char* marker, const char* wait_ms);

#endif
