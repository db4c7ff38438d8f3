// The key table: how an input record of the console becomes the key codes that read_key returns.
#ifndef QUORBIT_KEY_TABLE_H
#define QUORBIT_KEY_TABLE_H

#include "platform.h"

// A key's codes: its lead code, and its second code, or 0 when the key gives only the one.
struct code_pair {
    unsigned char lead;
    unsigned char second;
};

// The codes of a key press; false for a record that gives no key (a release, a modifier alone, a
// mouse, focus, menu or window event).
bool decode_key(const sys::input_record& record, code_pair* pair);

#endif
