// Writes the fuzzers' seed inputs, built from the tool's edge cases and from each line of the command-line
// case table, into CORPUS/<target>/seed-<name>.
// Run it again after changing an input format or the case table; the fuzzers' own finds are kept beside the seeds.
#include "cli_cases.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::filesystem::path corpus;

void write_seed(const char* target, const std::string& name, const std::string& bytes)
{
    const std::filesystem::path folder = corpus / target;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / ("seed-" + name), std::ios::binary) << bytes;
}

void put_u16(std::string& out, unsigned value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put_u32(std::string& out, std::uint32_t value)
{
    put_u16(out, value & 0xFFFF);
    put_u16(out, value >> 16);
}

// --- fuzz_arguments ------------------------------------------------------------------------------

struct probe_setup {
    int failures;        // bits 0-2 as the target reads them
    std::uint32_t flag;  // an index into the target's flag_cases: 0 is flag 0, 1 is 1, 2 is 2, 3 is 0x10000
    int output;          // 0 console, 1 file, 2 none
};

const probe_setup wow64 = {0, 1, 1};

// The bytes that the target repeats to an argument's length: all of it up to 255 bytes, else the
// shortest run of at least two that repeats to it; "" when none does.
std::string pattern_of(const std::string& argument)
{
    if (argument.size() <= 255)
        return argument;
    for (std::size_t length = 2; length <= 255; ++length) {
        std::size_t at = length;
        while (at < argument.size() && argument[at] == argument[at % length])
            ++at;
        if (at == argument.size())
            return argument.substr(0, length);
    }
    return "";
}

std::string arguments_input(const std::vector<std::string>& arguments, probe_setup probe = wow64)
{
    std::string out;
    out += static_cast<char>(probe.failures | probe.output << 3);
    put_u32(out, probe.flag);
    out += static_cast<char>(arguments.size());
    for (const std::string& argument : arguments) {
        const std::string pattern = pattern_of(argument);
        put_u16(out, static_cast<unsigned>(argument.size()));
        out += static_cast<char>(pattern.size());
        out += pattern;
    }
    return out;
}

// Why the target's input cannot give these arguments; "" when it can.
std::string beyond_the_format(const std::vector<std::string>& arguments)
{
    if (arguments.size() > 40)
        return "more than 40 arguments";
    for (const std::string& argument : arguments) {
        if (argument.size() > 40000)
            return "an argument longer than 40000 bytes";
        if (pattern_of(argument).empty() && !argument.empty())
            return "a long argument that no run of 255 bytes or fewer repeats to";
        if (argument.find('\0') != std::string::npos)
            return "a NUL byte";
    }
    return "";
}

std::vector<std::string> repeat(const std::string& argument, int count, int index = -1, const std::string& other = "")
{
    std::vector<std::string> arguments(static_cast<std::size_t>(count), argument);
    if (index >= 0)
        arguments[static_cast<std::size_t>(index)] = other;
    return arguments;
}

void argument_seeds()
{
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"none", {}},
        {"slash_v", {"/v"}},
        {"dash_V", {"-V"}},
        {"slash_verbose", {"/verbose"}},
        {"slash_Vx", {"/Vx"}},
        {"dash_verbose", {"-verbose"}},
        {"slash_alone", {"/"}},
        {"help_question", {"/?"}},
        {"help_dash_question", {"-?"}},
        {"help_h", {"/h"}},
        {"help_H", {"/H"}},
        {"help_dash_h", {"-h"}},
        {"help_dash_H", {"-H"}},
        {"not_help", {"/help"}},
        {"not_help_question_x", {"/?x"}},
        {"not_help_Hx", {"/Hx"}},
        {"verbose_then_help", {"/v", "/?"}},
        {"help_second", {"x", "/?"}},
        {"ten_one_verbose", repeat("x", 10, 9, "/v")},
        {"eleven", repeat("x", 11)},
        {"eleventh_is_help", repeat("x", 11, 10, "/?")},
        {"third_of_eleven_is_help", repeat("x", 11, 2, "/?")},
        {"first_of_eleven_is_verbose", repeat("x", 11, 0, "/v")},
        {"forty", repeat("/v", 40)},
        {"empty_argument", {""}},
        {"eleven_empty", repeat("", 11)},
        {"debug", {"/DEBUG"}},
        {"high_bytes", {"\xFF\xFE", "/\xD6", "\x80"}},
        {"verbose_high_bytes", {"/V\xFF\xFF"}},
        {"percent_signs", {"/v%s%n%s"}},
        {"long_argument", {std::string(40000, 'x')}},
        {"long_verbose", {[] {
             std::string slash_v;
             while (slash_v.size() < 40000)
                 slash_v += "/v";
             return slash_v;
         }()}},
    };
    for (const auto& c : cases)
        write_seed("fuzz_arguments", c.name, arguments_input(c.arguments));

    const struct {
        const char* name;
        probe_setup probe;
    } answers[] = {
        {"native_32_bit", {0, 0, 1}},
        {"flag_2", {0, 2, 1}},
        {"flag_0x10000", {0, 3, 1}},
        {"no_kernel32", {1, 1, 1}},
        {"no_is_wow64_process", {2, 1, 1}},
        {"call_fails", {4, 1, 1}},
        {"on_the_console", {0, 1, 0}},
        {"no_standard_output", {0, 1, 2}},
    };
    for (const auto& a : answers)
        write_seed("fuzz_arguments", std::string("verbose_") + a.name, arguments_input({"/v"}, a.probe));
}

// One seed per line of the case table, seed-cli_NAME by the line's name (from the line alone, as the unit tests and the
// checker name it), the arguments as a batch file gives them, on 64-bit Windows with standard output to a file.
// Seeds of lines that have gone or changed are removed first. False when a line cannot be a seed.
bool case_table_seeds(const char* table_path)
{
    std::ifstream file(table_path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::vector<cli_cases::table_line> table = cli_cases::parse_table(text);
    if (table.empty()) {
        std::fprintf(stderr, "make_fuzz_seeds: no case in %s\n", table_path);
        return false;
    }
    const std::filesystem::path folder = corpus / "fuzz_arguments";
    if (std::filesystem::is_directory(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename().string().rfind("seed-cli_", 0) == 0)
                std::filesystem::remove(entry.path());
        }
    }
    bool all = true;
    for (const cli_cases::table_line& line : table) {
        const std::string fault = line.fault.empty() ? beyond_the_format(line.arguments) : line.fault;
        if (fault.empty()) {
            write_seed("fuzz_arguments", "cli_" + line.name, arguments_input(line.arguments));
        } else {
            std::fprintf(stderr, "make_fuzz_seeds: %s:%d: no seed: %s\n", table_path, line.number, fault.c_str());
            all = false;
        }
    }
    return all;
}

// --- fuzz_keys -----------------------------------------------------------------------------------

const std::uint32_t enhanced = 0x0100, shift = 0x0010, ctrl = 0x0008, alt = 0x0002, numlock = 0x0020;

struct record {
    int type;  // 0 a key event; 0xC0 to 0xC7 the other kinds
    bool down;
    int scan;
    int character;
    std::uint32_t state;
    int virtual_key = 0;  // looked at for ESC, and for other keys only when the scan code is 0
};

std::string record_bytes(const record& r)
{
    std::string out;
    out += static_cast<char>(r.type);
    out += static_cast<char>(r.down ? 0 : 1);
    out += '\x01';  // repeat count
    out += static_cast<char>(r.virtual_key);
    out += static_cast<char>(r.scan);
    out += static_cast<char>(r.character);
    put_u16(out, r.state);
    return out;
}

std::string queue(const record& r)
{
    return std::string(1, '\0') + record_bytes(r);
}

std::string queue_press(int scan, int character, std::uint32_t state, int virtual_key = 0)
{
    return queue({0, true, scan, character, state, virtual_key}) + queue({0, false, scan, character, state, virtual_key});
}

std::string type_later(const std::vector<record>& records)
{
    std::string out = "\x01";
    out += static_cast<char>(records.size());
    for (const record& r : records)
        out += record_bytes(r);
    return out;
}

const std::string pending_then_read = "\x02", read_alone = "\x03", pending_alone = "\x05";
const std::string prompt_more = std::string("\x04\x02", 2);

const std::uint32_t usual_mode = 0x1F7, virtual_terminal_input = 0x0200;
const int no_handler = 32;

std::string keys_input(int failures, const std::string& steps, std::uint32_t mode = usual_mode)
{
    std::string out;
    out += static_cast<char>(failures);
    put_u32(out, mode);
    return out + steps;
}

void key_seeds()
{
    const struct {
        const char* name;
        int scan;
        int character;
        std::uint32_t state;
        int virtual_key = 0;  // only for ESC and the rows with scan code 0
    } keys[] = {
        {"escape", 1, 27, 0},
        // ESC by its virtual-key code, as Wine's pseudoconsole queues it.
        {"escape_without_character", 1, 0, 0, 0x1B},
        {"escape_without_character_or_scan_code", 0, 0, 0, 0x1B},
        {"letter", 30, 'a', 0},
        {"home", 71, 0, enhanced},
        {"page_down", 81, 0, enhanced},
        {"shift_up", 72, 0, enhanced | shift},
        {"ctrl_end", 79, 0, enhanced | ctrl},
        {"alt_page_up", 73, 0, enhanced | alt},
        {"keypad_home", 71, 0, 0},
        {"ctrl_keypad_down", 80, 0, ctrl},
        {"shift_keypad_end", 79, 0, shift},
        {"numlock_keypad_7", 71, '7', numlock},
        {"f1", 59, 0, 0},
        {"f12", 88, 0, 0},
        {"keypad_enter", 28, 0, enhanced},
        {"typed_224", 40, 224, 0},
        {"shift_alone", 42, 0, shift},
        {"scan_beyond_table", 200, 0, 0},
        {"ctrl_c", 46, 3, ctrl},
        // No scan code: the virtual-key code names the key.
        {"page_down_scan_0", 0, 0, 0, 0x22},
        {"home_scan_0", 0, 0, 0, 0x24},
        {"up_scan_0_enhanced", 0, 0, enhanced, 0x26},
        {"ctrl_end_scan_0", 0, 0, ctrl, 0x23},
        {"alt_delete_scan_0", 0, 0, alt, 0x2E},
        {"f1_scan_0", 0, 0, 0, 0x70},
        {"f12_scan_0", 0, 0, shift, 0x7B},
        {"shift_alone_scan_0", 0, 0, shift, 0x10},
        {"scan_code_wins_over_virtual_key", 30, 0, 0, 0x22},
    };
    for (const auto& k : keys) {
        write_seed("fuzz_keys", std::string("table_") + k.name,
                   keys_input(0, queue_press(k.scan, k.character, k.state, k.virtual_key) + pending_then_read +
                                     pending_alone + pending_then_read + type_later({{0, true, 1, 27, 0}}) +
                                     read_alone));
        write_seed("fuzz_keys", std::string("prompt_") + k.name,
                   keys_input(0, type_later({{0, true, k.scan, k.character, k.state, k.virtual_key}}) + prompt_more +
                                     pending_then_read));
    }

    const record escape = {0, true, 1, 27, 0};
    const record page_down = {0, true, 81, 0, enhanced};
    // More records that give no key than one look at the queue takes, ahead of a key or of a prompt.
    std::string mouse_moves;
    for (int i = 0; i < 150; ++i)
        mouse_moves += queue({0xC0, true, 0, 0, 0});
    write_seed("fuzz_keys", "key_behind_many_mouse_moves",
               keys_input(0, mouse_moves + queue_press(30, 'a', 0) + pending_alone + pending_then_read));
    write_seed("fuzz_keys", "many_mouse_moves_then_prompt",
               keys_input(0, mouse_moves + type_later({escape}) + prompt_more + mouse_moves + pending_alone));
    write_seed("fuzz_keys", "typed_ahead_then_prompt",
               keys_input(0, queue_press(30, 'a', 0) + queue_press(57, ' ', 0) + type_later({escape}) + prompt_more));
    write_seed("fuzz_keys", "second_code_dropped_by_prompt",
               keys_input(0, queue_press(81, 0, enhanced) + read_alone + type_later({escape}) + prompt_more));
    write_seed("fuzz_keys", "keypad_second_code_left_for_next_prompt",
               keys_input(0, type_later({{0, true, 81, 0, 0}}) + prompt_more + type_later({escape}) + prompt_more));
    write_seed("fuzz_keys", "modifiers_releases_and_mouse_do_not_answer",
               keys_input(0, type_later({{0, true, 42, 0, shift}}) + type_later({{0xC0, true, 0, 0, 0}}) +
                                 type_later({{0, false, 30, 'a', 0}}) + type_later({page_down}) + prompt_more));
    write_seed("fuzz_keys", "other_events_then_a_key",
               keys_input(0, queue({0xC0, true, 0, 0, 0}) + queue({0xC1, true, 0, 0, 0}) + queue({0xC2, true, 0, 0, 0}) +
                                 queue({0xC3, true, 0, 0, 0}) + pending_alone + type_later({escape}) + read_alone));
    write_seed("fuzz_keys", "no_text_and_empty_text",
               keys_input(0, type_later({escape}) + std::string("\x04\x00", 2) + type_later({escape}) +
                                 std::string("\x04\x01", 2)));
    write_seed("fuzz_keys", "text_with_percent_signs",
               keys_input(0, type_later({escape}) + std::string("\x04\x03\x08") + "%s%n%x%p"));
    const struct {
        const char* name;
        int failures;
    } failing[] = {
        {"no_conin", 1},  {"count_fails", 2},  {"peek_fails", 4},
        {"read_fails", 8}, {"no_conout", 16}, {"read_gives_no_record", 128},
    };
    for (const auto& f : failing)
        write_seed("fuzz_keys", f.name,
                   keys_input(f.failures, queue_press(81, 0, enhanced) + pending_then_read + type_later({escape}) +
                                              prompt_more + read_alone));
    // A look that reads records out of its way: the read fails, gives none, or the peeks copy a few at a time.
    const struct {
        const char* name;
        int failures;
    } reading_out[] = {{"read_fails", 8}, {"read_gives_no_record", 128}, {"few_records_per_peek", 64}};
    for (const auto& r : reading_out)
        write_seed("fuzz_keys", std::string(r.name) + "_behind_many_mouse_moves",
                   keys_input(r.failures, mouse_moves + queue_press(30, 'a', 0) + pending_alone + pending_then_read +
                                              mouse_moves + type_later({escape}) + prompt_more));

    // Virtual-terminal input: a key typed while a prompt polls arrives as a terminal's text, one
    // typed while read_key reads as a key record; with no control handler, read_key reads in it too.
    const record page_down_key = {0, true, 81, 0, enhanced, 0x22};
    const std::string typed_at_prompt_and_read = type_later({page_down_key}) + prompt_more + pending_then_read +
                                                 pending_then_read + type_later({page_down_key}) + read_alone +
                                                 pending_then_read;
    write_seed("fuzz_keys", "virtual_terminal_input", keys_input(0, typed_at_prompt_and_read, usual_mode | virtual_terminal_input));
    write_seed("fuzz_keys", "no_handler", keys_input(no_handler, typed_at_prompt_and_read));
    write_seed("fuzz_keys", "no_handler_virtual_terminal_input",
               keys_input(no_handler, typed_at_prompt_and_read, usual_mode | virtual_terminal_input));
}

// --- fuzz_pager ----------------------------------------------------------------------------------

enum pager_key {
    k_escape, k_home, k_up, k_page_up, k_end, k_down, k_page_down, k_space, k_enter, k_letter, k_f1,
    k_ctrl_page_down, k_alt_home, k_keypad_page_down, k_typed_224, k_f11
};

const int virtual_terminal_input_at_start = 4, pager_no_handler = 8, without_character = 0x20, without_scan_code = 0x40;

std::string pager_input(int output, const std::vector<int>& heights, const std::vector<int>& keys)
{
    std::string out;
    out += static_cast<char>(output);
    out += static_cast<char>(heights.size());
    for (int rows : heights)
        put_u16(out, static_cast<unsigned>(rows + 2));
    for (int key : keys)
        out += static_cast<char>(key);
    return out;
}

void pager_seeds()
{
    const int rows[] = {42, 41, 25, 24, 22, 21, 17, 12, 7, 3, 2, 1};
    for (int r : rows) {
        const std::string name = "rows_" + std::to_string(r);
        write_seed("fuzz_pager", name + "_page_down", pager_input(0, {r}, std::vector<int>(41, k_page_down)));
        write_seed("fuzz_pager", name + "_end", pager_input(0, {r}, {k_end}));
        std::vector<int> up(41, k_page_down);
        up.push_back(k_up);
        up.push_back(k_page_down);
        write_seed("fuzz_pager", name + "_up_at_end", pager_input(0, {r}, up));
    }
    write_seed("fuzz_pager", "redirected_page_down", pager_input(1, {}, std::vector<int>(21, k_page_down)));
    write_seed("fuzz_pager", "redirected_up_at_end_then_home",
               pager_input(1, {}, [] {
                   std::vector<int> keys(20, k_page_down);
                   for (int k : {k_up, k_space, k_home})
                       keys.push_back(k);
                   return keys;
               }()));
    write_seed("fuzz_pager", "no_standard_output", pager_input(2, {}, {k_space, k_end, k_up, k_home}));
    write_seed("fuzz_pager", "home_and_up_go_back",
               pager_input(0, {7}, {k_page_down, k_page_down, k_up, k_home, k_page_up}));
    write_seed("fuzz_pager", "ordinary_keys_go_on", pager_input(0, {25}, {k_space, k_letter, k_enter}));
    write_seed("fuzz_pager", "ctrl_navigation_goes_on", pager_input(0, {25}, {k_ctrl_page_down}));
    write_seed("fuzz_pager", "lead_zero_keys", pager_input(0, {12}, {k_f1, k_alt_home, k_keypad_page_down, k_f1}));
    write_seed("fuzz_pager", "typed_224_and_f11", pager_input(0, {12}, {k_typed_224, k_f11, k_typed_224}));
    write_seed("fuzz_pager", "typed_ahead", pager_input(0, {12}, {k_page_down | 0x80, k_escape, k_page_down}));
    write_seed("fuzz_pager", "resized_between_lines", pager_input(0, {25, 12, 2, 1, 60, 0, -1, -2}, {k_page_down,
                   k_up, k_end, k_up, k_home, k_page_down}));
    write_seed("fuzz_pager", "huge_window", pager_input(0, {300}, {k_page_down, k_up}));

    const std::vector<int> navigation = {k_page_down, k_page_up, k_down, k_up, k_end, k_home, k_page_down};
    const std::vector<int> other_keys = {k_f1, k_ctrl_page_down, k_alt_home, k_keypad_page_down, k_f11, k_space};
    std::vector<int> without_scan_codes;
    for (int key : navigation)
        without_scan_codes.push_back(key | without_scan_code);
    for (int key : other_keys)
        without_scan_codes.push_back(key | without_scan_code);
    write_seed("fuzz_pager", "virtual_terminal_input_navigation", pager_input(virtual_terminal_input_at_start, {7}, navigation));
    write_seed("fuzz_pager", "virtual_terminal_input_other_keys", pager_input(virtual_terminal_input_at_start, {12}, other_keys));
    write_seed("fuzz_pager", "virtual_terminal_input_redirected",
               pager_input(virtual_terminal_input_at_start | 1, {}, std::vector<int>(21, k_page_down)));
    write_seed("fuzz_pager", "no_handler_navigation", pager_input(pager_no_handler, {7}, navigation));
    write_seed("fuzz_pager", "no_handler_virtual_terminal_input",
               pager_input(pager_no_handler | virtual_terminal_input_at_start, {25}, {k_page_down, k_home}));
    write_seed("fuzz_pager", "keys_without_scan_codes", pager_input(0, {7}, without_scan_codes));
    write_seed("fuzz_pager", "keys_without_scan_codes_virtual_terminal_input",
               pager_input(virtual_terminal_input_at_start, {12}, without_scan_codes));
    // ESC as Wine's pseudoconsole queues it, at a More prompt and at the End prompt.
    write_seed("fuzz_pager", "escape_without_character", pager_input(0, {25}, {k_escape | without_character}));
    write_seed("fuzz_pager", "escape_without_character_or_scan_code_at_end",
               pager_input(0, {25}, {k_page_down, k_escape | without_character | without_scan_code}));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds CORPUS_FOLDER\n");
        return 2;
    }
    corpus = argv[1];
    argument_seeds();
    const bool every_line = case_table_seeds(QUORBIT_CLI_CASES);
    key_seeds();
    pager_seeds();
    return every_line ? 0 : 1;
}
