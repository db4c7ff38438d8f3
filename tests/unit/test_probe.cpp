// The WOW64 probe against a kernel32 that can fail at every step.
#include "fake_system.h"
#include "probe.h"

#include <gtest/gtest.h>

namespace {

// Each case sets how the fake kernel32 behaves (whether it loads, whether it exports
// IsWow64Process, whether that call succeeds and with which flag) and gives the probe's expected
// answer and the exact calls it must make, in order.
struct probe_case {
    const char* name;
    bool loads;
    bool exports;
    bool succeeds;
    std::int32_t flag;
    short answer;
    std::vector<std::string> calls;
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const probe_case& c, std::ostream* os)
{
    *os << c.name;
}


const std::vector<std::string> full_calls = {"LoadLibraryA kernel32.dll", "GetProcAddress IsWow64Process",
                                             "GetCurrentProcess", "IsWow64Process current", "FreeLibrary"};

// The answers are the flag's low 16 bits read as a signed short, so 0x10000 gives 0 and 0x1FFFF
// gives -1; a failing call gives 0 whatever the flag.
const probe_case probe_cases[] = {
    {"wow64", true, true, true, 1, 1, full_calls},
    {"native_32_bit", true, true, true, 0, 0, full_calls},
    {"flag_two", true, true, true, 2, 2, full_calls},
    {"flag_low_bits_zero", true, true, true, 0x10000, 0, full_calls},
    {"flag_all_low_bits", true, true, true, 0x1FFFF, -1, full_calls},
    {"call_fails_flag_ignored", true, true, false, 1, 0, full_calls},
    {"no_is_wow64_process", true, false, true, 1, 0,
     {"LoadLibraryA kernel32.dll", "GetProcAddress IsWow64Process", "FreeLibrary"}},
    {"kernel32_does_not_load", false, true, true, 1, 0, {"LoadLibraryA kernel32.dll"}},
};

class ProbeTest : public ::testing::TestWithParam<probe_case> {};

TEST_P(ProbeTest, AnswersAndReleasesWhatItLoaded)
{
    const probe_case& c = GetParam();
    fake::reset();
    fake::the.kernel32_loads = c.loads;
    fake::the.exports_is_wow64_process = c.exports;
    fake::the.is_wow64_process_succeeds = c.succeeds;
    fake::the.wow64_flag = c.flag;

    EXPECT_EQ(wow64_probe(), c.answer);
    EXPECT_EQ(fake::the.calls, c.calls);
    // Every path that loaded kernel32 must have freed it, including the one where IsWow64Process
    // is not exported.
    EXPECT_EQ(fake::the.libraries_loaded, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeTest, ::testing::ValuesIn(probe_cases),
                         [](const ::testing::TestParamInfo<probe_case>& info) { return info.param.name; });

TEST(Probe, AsksAfreshEachCall)
{
    fake::reset();
    fake::the.wow64_flag = 1;
    EXPECT_EQ(wow64_probe(), 1);
    fake::the.wow64_flag = 0;
    EXPECT_EQ(wow64_probe(), 0);
    // Nothing is cached: the second probe repeats every call, so the log holds two full sequences.
    EXPECT_EQ(fake::the.calls.size(), 2 * full_calls.size());
}

}  // namespace
