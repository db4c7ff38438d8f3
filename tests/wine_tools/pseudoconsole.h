// Test-only: the help in a pseudoconsole, driven as a terminal drives one (the pty group of quorbit_check.exe).
#ifndef QUORBIT_PSEUDOCONSOLE_H
#define QUORBIT_PSEUDOCONSOLE_H

#include "check_core.h"

#include <string>
#include <vector>

// The first argument that starts quorbit_check.exe in its other role: the first process inside the
// pseudoconsole, which starts the help there and reads back its screen and input (the argument after it
// names the pipe to the checker).
const char* const pty_client_switch = "--pty-client";

// The group's checks, whether they run or not.
std::vector<check_info> pty_checks();

// Runs `quorbit /?` in a pseudoconsole of 80x25 and reports the pty group's checks.
void check_pty(const std::string& quorbit);

// The other role; its exit status is of no interest to anyone.
int run_pty_client(const char* pipe_name);

#endif
