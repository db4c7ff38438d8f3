// What the help changes in the user's console and puts back however it ends: the text attribute, the
// input mode, and the control handler and lock that guard them.
#ifndef QUORBIT_CONSOLE_SESSION_H
#define QUORBIT_CONSOLE_SESSION_H

#include "platform.h"

#include <cstdint>

// Installs, on its first call, the handler that puts the console back on Ctrl+C, Ctrl+Break and close;
// false when it cannot be installed, and then no input mode may change.
bool put_back_on_control_events();

// Sets MODE on the console input INPUT, which now has FOUND. FOUND, when the tool has not changed the
// input mode before, is the caller's, which the handler and console_put_back_for_good put back.
void change_input_mode(sys::handle input, std::uint32_t found, std::uint32_t mode);

// Sets MODE on INPUT again after change_input_mode: the mode that the tool's own last change replaced.
void restore_input_mode(sys::handle input, std::uint32_t mode);

// Removes the handler and forgets what was kept, as if the process had just started.
void console_session_release();

#endif
