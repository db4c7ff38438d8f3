// What the help changes in the user's console and puts back however it ends: the text attribute, the
// input mode, and the control handler and lock that guard them.
#ifndef QUORBIT_CONSOLE_SESSION_H
#define QUORBIT_CONSOLE_SESSION_H

#include "platform.h"

#include <cstdint>

// Sets the text attribute of the console behind standard output to exactly the value given; text
// written afterwards through either output channel takes it.
void console_set_attribute(short attribute);

// Keeps the console's text attribute as it is now, and has it put back also when Ctrl+C,
// Ctrl+Break or the closing of the console's window ends the process; nothing is kept when the
// console cannot be asked. Input modes changed through change_input_mode are put back on those
// events as well, whether or not this was called.
void console_keep_attribute();

// Puts back the attribute that console_keep_attribute kept and the caller's input mode, for the
// process to end with the status the caller chose: a control event that comes later does not
// touch the console, and a Ctrl+C or Ctrl+Break does not change that status.
void console_put_back_for_good();

// Installs, on its first call, the handler that puts the console back on Ctrl+C, Ctrl+Break and
// close, and answers whether it is installed; when it is not, no input mode may change.
bool install_control_handler();

// Sets MODE on the console input INPUT, which now has FOUND. FOUND, when the tool has not changed the
// input mode before, is the caller's, which the handler and console_put_back_for_good put back.
void change_input_mode(sys::handle input, std::uint32_t found, std::uint32_t mode);

// Sets MODE on INPUT again after change_input_mode: the mode that the tool's own last change replaced.
void restore_input_mode(sys::handle input, std::uint32_t mode);

// Removes the handler and forgets what was kept, as if the process had just started.
void console_session_release();

#endif
