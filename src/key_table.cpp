// The key table: how an input record of the console becomes the key codes that read_key returns.
#include "key_table.h"

namespace {

struct key_codes {
    code_pair plain;
    code_pair shift;
    code_pair ctrl;
    code_pair alt;
};

struct enhanced_key {
    unsigned char scan_code;
    key_codes codes;
};

// Keys that the console flags as enhanced: the dedicated navigation block, keypad Enter and slash.
const enhanced_key enhanced_keys[] = {
    {28, {{13, 0}, {13, 0}, {10, 0}, {0, 166}}},      // keypad Enter
    {53, {{47, 0}, {63, 0}, {0, 149}, {0, 164}}},     // keypad /
    {71, {{224, 71}, {224, 71}, {224, 119}, {0, 151}}},  // Home
    {72, {{224, 72}, {224, 72}, {224, 141}, {0, 152}}},  // Up
    {73, {{224, 73}, {224, 73}, {224, 134}, {0, 153}}},  // Page Up
    {75, {{224, 75}, {224, 75}, {224, 115}, {0, 155}}},  // Left
    {77, {{224, 77}, {224, 77}, {224, 116}, {0, 157}}},  // Right
    {79, {{224, 79}, {224, 79}, {224, 117}, {0, 159}}},  // End
    {80, {{224, 80}, {224, 80}, {224, 145}, {0, 160}}},  // Down
    {81, {{224, 81}, {224, 81}, {224, 118}, {0, 161}}},  // Page Down
    {82, {{224, 82}, {224, 82}, {224, 146}, {0, 162}}},  // Insert
    {83, {{224, 83}, {224, 83}, {224, 147}, {0, 163}}},  // Delete
};

// All other keys, by scan code. Only pairs led by 0 or 224 with a second code count; the rest
// are the characters that the console normally delivers itself.
const key_codes normal_keys[] = {
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},              // 0
    {{27, 0}, {27, 0}, {27, 0}, {0, 1}},           // 1 Esc
    {{49, 0}, {33, 0}, {0, 0}, {0, 120}},          // 2 1
    {{50, 0}, {64, 0}, {0, 3}, {0, 121}},          // 3 2
    {{51, 0}, {35, 0}, {0, 0}, {0, 122}},          // 4 3
    {{52, 0}, {36, 0}, {0, 0}, {0, 123}},          // 5 4
    {{53, 0}, {37, 0}, {0, 0}, {0, 124}},          // 6 5
    {{54, 0}, {94, 0}, {30, 0}, {0, 125}},         // 7 6
    {{55, 0}, {38, 0}, {0, 0}, {0, 126}},          // 8 7
    {{56, 0}, {42, 0}, {0, 0}, {0, 127}},          // 9 8
    {{57, 0}, {40, 0}, {0, 0}, {0, 128}},          // 10 9
    {{48, 0}, {41, 0}, {0, 0}, {0, 129}},          // 11 0
    {{45, 0}, {95, 0}, {31, 0}, {0, 130}},         // 12 -
    {{61, 0}, {43, 0}, {0, 0}, {0, 131}},          // 13 =
    {{8, 0}, {8, 0}, {127, 0}, {0, 14}},           // 14 Backspace
    {{9, 0}, {0, 15}, {0, 148}, {0, 15}},          // 15 Tab
    {{113, 0}, {81, 0}, {17, 0}, {0, 16}},         // 16 q
    {{119, 0}, {87, 0}, {23, 0}, {0, 17}},         // 17 w
    {{101, 0}, {69, 0}, {5, 0}, {0, 18}},          // 18 e
    {{114, 0}, {82, 0}, {18, 0}, {0, 19}},         // 19 r
    {{116, 0}, {84, 0}, {20, 0}, {0, 20}},         // 20 t
    {{121, 0}, {89, 0}, {25, 0}, {0, 21}},         // 21 y
    {{117, 0}, {85, 0}, {21, 0}, {0, 22}},         // 22 u
    {{105, 0}, {73, 0}, {9, 0}, {0, 23}},          // 23 i
    {{111, 0}, {79, 0}, {15, 0}, {0, 24}},         // 24 o
    {{112, 0}, {80, 0}, {16, 0}, {0, 25}},         // 25 p
    {{91, 0}, {123, 0}, {27, 0}, {0, 26}},         // 26 [
    {{93, 0}, {125, 0}, {29, 0}, {0, 27}},         // 27 ]
    {{13, 0}, {13, 0}, {10, 0}, {0, 28}},          // 28 Enter
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},              // 29 Ctrl
    {{97, 0}, {65, 0}, {1, 0}, {0, 30}},           // 30 a
    {{115, 0}, {83, 0}, {19, 0}, {0, 31}},         // 31 s
    {{100, 0}, {68, 0}, {4, 0}, {0, 32}},          // 32 d
    {{102, 0}, {70, 0}, {6, 0}, {0, 33}},          // 33 f
    {{103, 0}, {71, 0}, {7, 0}, {0, 34}},          // 34 g
    {{104, 0}, {72, 0}, {8, 0}, {0, 35}},          // 35 h
    {{106, 0}, {74, 0}, {10, 0}, {0, 36}},         // 36 j
    {{107, 0}, {75, 0}, {11, 0}, {0, 37}},         // 37 k
    {{108, 0}, {76, 0}, {12, 0}, {0, 38}},         // 38 l
    {{59, 0}, {58, 0}, {0, 0}, {0, 39}},           // 39 ;
    {{39, 0}, {34, 0}, {0, 0}, {0, 40}},           // 40 '
    {{96, 0}, {126, 0}, {0, 0}, {0, 41}},          // 41 `
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},              // 42 left Shift
    {{92, 0}, {124, 0}, {28, 0}, {0, 0}},          // 43 backslash
    {{122, 0}, {90, 0}, {26, 0}, {0, 44}},         // 44 z
    {{120, 0}, {88, 0}, {24, 0}, {0, 45}},         // 45 x
    {{99, 0}, {67, 0}, {3, 0}, {0, 46}},           // 46 c
    {{118, 0}, {86, 0}, {22, 0}, {0, 47}},         // 47 v
    {{98, 0}, {66, 0}, {2, 0}, {0, 48}},           // 48 b
    {{110, 0}, {78, 0}, {14, 0}, {0, 49}},         // 49 n
    {{109, 0}, {77, 0}, {13, 0}, {0, 50}},         // 50 m
    {{44, 0}, {60, 0}, {0, 0}, {0, 51}},           // 51 ,
    {{46, 0}, {62, 0}, {0, 0}, {0, 52}},           // 52 .
    {{47, 0}, {63, 0}, {0, 0}, {0, 53}},           // 53 /
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},              // 54 right Shift
    {{42, 0}, {0, 0}, {114, 0}, {0, 0}},           // 55 keypad *
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},              // 56 Alt
    {{32, 0}, {32, 0}, {32, 0}, {32, 0}},          // 57 Space
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},              // 58 CapsLock
    {{0, 59}, {0, 84}, {0, 94}, {0, 104}},         // 59 F1
    {{0, 60}, {0, 85}, {0, 95}, {0, 105}},         // 60 F2
    {{0, 61}, {0, 86}, {0, 96}, {0, 106}},         // 61 F3
    {{0, 62}, {0, 87}, {0, 97}, {0, 107}},         // 62 F4
    {{0, 63}, {0, 88}, {0, 98}, {0, 108}},         // 63 F5
    {{0, 64}, {0, 89}, {0, 99}, {0, 109}},         // 64 F6
    {{0, 65}, {0, 90}, {0, 100}, {0, 110}},        // 65 F7
    {{0, 66}, {0, 91}, {0, 101}, {0, 111}},        // 66 F8
    {{0, 67}, {0, 92}, {0, 102}, {0, 112}},        // 67 F9
    {{0, 68}, {0, 93}, {0, 103}, {0, 113}},        // 68 F10
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},              // 69 NumLock
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},              // 70 ScrollLock
    {{0, 71}, {55, 0}, {0, 119}, {0, 0}},          // 71 keypad 7 / Home
    {{0, 72}, {56, 0}, {0, 141}, {0, 0}},          // 72 keypad 8 / Up
    {{0, 73}, {57, 0}, {0, 132}, {0, 0}},          // 73 keypad 9 / Page Up
    {{45, 0}, {45, 0}, {0, 142}, {0, 74}},         // 74 keypad -
    {{0, 75}, {52, 0}, {0, 115}, {0, 0}},          // 75 keypad 4 / Left
    {{0, 0}, {53, 0}, {0, 143}, {0, 0}},           // 76 keypad 5
    {{0, 77}, {54, 0}, {0, 116}, {0, 0}},          // 77 keypad 6 / Right
    {{43, 0}, {43, 0}, {0, 144}, {0, 78}},         // 78 keypad +
    {{0, 79}, {49, 0}, {0, 117}, {0, 0}},          // 79 keypad 1 / End
    {{0, 80}, {50, 0}, {0, 145}, {0, 0}},          // 80 keypad 2 / Down
    {{0, 81}, {51, 0}, {0, 118}, {0, 0}},          // 81 keypad 3 / Page Down
    {{0, 82}, {48, 0}, {0, 146}, {0, 0}},          // 82 keypad 0 / Insert
    {{0, 83}, {46, 0}, {0, 147}, {0, 0}},          // 83 keypad . / Delete
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},              // 84
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},              // 85
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},              // 86
    {{224, 133}, {224, 135}, {224, 137}, {224, 139}},  // 87 F11
    {{224, 134}, {224, 136}, {224, 138}, {224, 140}},  // 88 F12
};

const std::uint32_t enhanced_key_flag = 0x0100;
const std::uint32_t alt_flags = 0x0001 | 0x0002;
const std::uint32_t ctrl_flags = 0x0004 | 0x0008;
const std::uint32_t shift_flag = 0x0010;

const code_pair& pair_for_modifiers(const key_codes& codes, std::uint32_t state)
{
    if ((state & alt_flags) != 0)
        return codes.alt;
    if ((state & ctrl_flags) != 0)
        return codes.ctrl;
    if ((state & shift_flag) != 0)
        return codes.shift;
    return codes.plain;
}

// Keys as a standard keyboard gives them, by virtual-key code, for records that carry no scan code
// (some pseudoconsoles, remote tools and injected keys): the dedicated navigation block, enhanced,
// and the function keys.
struct scan_for_virtual_key {
    unsigned char virtual_key;
    unsigned char scan_code;
    std::uint16_t flags;
};

const scan_for_virtual_key scans_for_virtual_keys[] = {
    {0x21, 73, enhanced_key_flag},  // Page Up
    {0x22, 81, enhanced_key_flag},  // Page Down
    {0x23, 79, enhanced_key_flag},  // End
    {0x24, 71, enhanced_key_flag},  // Home
    {0x25, 75, enhanced_key_flag},  // Left
    {0x26, 72, enhanced_key_flag},  // Up
    {0x27, 77, enhanced_key_flag},  // Right
    {0x28, 80, enhanced_key_flag},  // Down
    {0x2D, 82, enhanced_key_flag},  // Insert
    {0x2E, 83, enhanced_key_flag},  // Delete
    {0x70, 59, 0},  {0x71, 60, 0},  {0x72, 61, 0},  {0x73, 62, 0},  // F1 to F4
    {0x74, 63, 0},  {0x75, 64, 0},  {0x76, 65, 0},  {0x77, 66, 0},  // F5 to F8
    {0x78, 67, 0},  {0x79, 68, 0},  {0x7A, 87, 0},  {0x7B, 88, 0},  // F9 to F12
};

// A record with no scan code gets the one that its virtual-key code names; records that carry one
// are left exactly as they came.
sys::key_event_record with_scan_code(sys::key_event_record key)
{
    if (key.virtual_scan_code != 0)
        return key;
    for (const scan_for_virtual_key& entry : scans_for_virtual_keys) {
        if (entry.virtual_key == key.virtual_key_code) {
            key.virtual_scan_code = entry.scan_code;
            key.control_key_state |= entry.flags;
            break;
        }
    }
    return key;
}

// Keys known by their virtual-key code alone, whatever character and scan code the record carries: a
// pseudoconsole, or a tool that injects keys by virtual-key code, may queue ESC with no character.
struct codes_for_virtual_key {
    unsigned char virtual_key;
    code_pair codes;
};

const codes_for_virtual_key keys_by_virtual_key[] = {
    {0x1B, {27, 0}},  // ESC
};

// The code pair for a key that delivers no character; false when the key gives no code.
bool look_up_key(const sys::key_event_record& key, code_pair* pair)
{
    if ((key.control_key_state & enhanced_key_flag) != 0) {
        for (const enhanced_key& entry : enhanced_keys) {
            if (entry.scan_code == key.virtual_scan_code) {
                *pair = pair_for_modifiers(entry.codes, key.control_key_state);
                return true;
            }
        }
    }
    if (key.virtual_scan_code >= sizeof normal_keys / sizeof normal_keys[0])
        return false;
    const code_pair& found = pair_for_modifiers(normal_keys[key.virtual_scan_code], key.control_key_state);
    if ((found.lead != 0 && found.lead != 224) || found.second == 0)
        return false;
    *pair = found;
    return true;
}

}  // namespace

bool decode_key(const sys::input_record& record, code_pair* pair)
{
    if (record.event_type != sys::key_event || record.key.key_down == 0)
        return false;
    for (const codes_for_virtual_key& entry : keys_by_virtual_key) {
        if (entry.virtual_key == record.key.virtual_key_code) {
            *pair = entry.codes;
            return true;
        }
    }
    const unsigned char character = static_cast<unsigned char>(record.key.character.ascii_char);
    if (character != 0) {
        pair->lead = character;
        pair->second = 0;
        return true;
    }
    return look_up_key(with_scan_code(record.key), pair);
}
