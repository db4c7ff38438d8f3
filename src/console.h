// The console as the help pager uses it: window operations, the console output channel and key input
// (console.cpp, decoding keys through key_table.cpp), and what the help changes in the user's console
// and puts back however it ends (console_session.cpp).
#ifndef QUORBIT_CONSOLE_H
#define QUORBIT_CONSOLE_H

// Screen operations on the console behind standard output; positions are 1-based, 0 means "cannot ask".
void console_clear();
short console_window_rows();
void console_set_attribute(short attribute);
int console_cursor_column();
int console_cursor_row();
void console_move_cursor(int column, int row);

// Keeps the console's text attribute as it is now, and has it put back also when Ctrl+C,
// Ctrl+Break or the closing of the console's window ends the process; nothing is kept when the
// console cannot be asked. The input modes that console_keys_as_records and read_key set are put
// back on those events as well, whether or not this was called.
void console_keep_attribute();
// For the rest of the run, the caller's input mode without virtual-terminal input, so that keys
// arrive as key records and not as the text a terminal sends; nothing changes when the caller's
// mode does not have it, or when no control handler could put the caller's mode back.
void console_keys_as_records();
// Puts back the attribute that console_keep_attribute kept and the caller's input mode, for the
// process to end with the status the caller chose: a control event that comes later does not
// touch the console, and a Ctrl+C or Ctrl+Break does not change that status.
void console_put_back_for_good();

// printf-style output straight to the console device, even when standard output is redirected.
void console_print(const char* format, ...);

// Key codes: 1-255 a character; 0 or 224 a lead code whose second code comes on the next read_key;
// -1 when no key can be read.
int key_pending();
int read_key();
int prompt_for_key(const char* text);

// Closes the console devices, removes the control handler and forgets a pushed-back code and what
// was kept, as if the process had just started. Windows does this at process exit; hosts that run
// the tool more than once in a process call it.
void console_release();

#endif
