// What the fuzz targets share: reading the fuzzer's bytes, failing on a broken invariant, the help's texts.
#ifndef QUORBIT_FUZZ_SUPPORT_H
#define QUORBIT_FUZZ_SUPPORT_H

#include "help.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// The input front to back; once it is used up every read gives 0, so any input is a whole case.
class bytes {
public:
    bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ == size_; }

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    std::uint16_t u16()
    {
        const std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | byte() << 8);
    }

    std::uint32_t u32()
    {
        const std::uint32_t low = u16();
        return low | static_cast<std::uint32_t>(u16()) << 16;
    }

    // Up to count bytes, fewer when the input ends first.
    std::string text(std::size_t count)
    {
        std::string taken;
        while (taken.size() < count && !empty())
            taken += static_cast<char>(byte());
        return taken;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// abort() makes libFuzzer keep the input as a crash and stop.
[[noreturn]] inline void broken(const char* file, int line, const char* condition, const std::string& context)
{
    std::fprintf(stderr, "%s:%d: broken invariant: %s\n%s\n", file, line, condition, context.c_str());
    std::abort();
}

#define FUZZ_CHECK(condition, context) \
    ((condition) ? static_cast<void>(0) : ::fuzz::broken(__FILE__, __LINE__, #condition, (context)))

// Body line i (1 to 39) as it reaches standard output: "%s\r\n" in text mode.
inline std::string body_output(int line_index)
{
    return std::string(help_line(line_index)) + "\r\r\n";
}

// Help line 0 as the title bar writes it to the console device: "%-79s\n".
inline std::string title_bar()
{
    std::string title = help_line(0);
    if (title.size() < 79)
        title.append(79 - title.size(), ' ');
    return title + "\n";
}

const char more_prompt[] = "-- More (ESC quits) --";
const char end_prompt[] = "-- End - ESC to Close --";

// Bytes as a C string literal would write them, for failure messages.
inline std::string shown(const std::string& text, std::size_t limit = 400)
{
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char escaped[8];
        if (c >= 0x20 && c < 0x7F && c != '\\')
            out += static_cast<char>(c);
        else {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    if (text.size() > limit)
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace fuzz

#endif
