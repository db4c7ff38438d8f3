// The console as the help pager uses it: window operations, the console output channel and key input
// (console.cpp, decoding keys through key_table.cpp). What the help changes in the user's console and
// puts back however it ends has its own header, console_session.h.
#ifndef QUORBIT_CONSOLE_H
#define QUORBIT_CONSOLE_H

// Screen operations on the console behind standard output; positions are 1-based, 0 means "cannot ask".
void console_clear();
short console_window_rows();
int console_cursor_column();
int console_cursor_row();
void console_move_cursor(int column, int row);

// printf-style output straight to the console device, even when standard output is redirected.
void console_print(const char* format, ...);

// Key codes: 1-255 a character; 0 or 224 a lead code whose second code comes on the next read_key;
// -1 when no key can be read.
//
// key_pending does not wait for input. It may take records that give no key (mouse moves, releases,
// modifiers alone, focus and window events) out of the input queue, so that a key behind thousands of
// them is still seen, but only as many as are queued just before it reads them. Any key that such a
// read takes after all (another program read the same console meanwhile) is kept, and read_key
// returns it next; should another program empty the queue in the instant between that count and the
// read, the read takes the next record that arrives.
int key_pending();
int read_key();
int prompt_for_key(const char* text);

// For the rest of the run, the caller's input mode without virtual-terminal input, so that keys
// arrive as key records and not as the text a terminal sends; nothing changes when the caller's
// mode does not have it, or when no control handler could put the caller's mode back. The
// session (console_session.h) puts the caller's mode back however the tool ends.
void console_keys_as_records();

// Closes the console devices, removes the control handler and forgets a held code and what was
// kept, as if the process had just started. Windows does this at process exit; hosts that run
// the tool more than once in a process call it.
void console_release();

#endif
