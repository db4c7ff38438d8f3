// Ctrl+C and Ctrl+Break raised on the system's own thread at every moment the help changes the console.
#include "fake_system.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::uint16_t users_attribute = 0x1E;
const std::uint32_t users_mode = 0x1F7;

struct control_case {
    const char* name;
    std::uint32_t event;
    fake::stdout_kind stdout_is;
};

void PrintTo(const control_case& c, std::ostream* os)
{
    *os << c.name;
}

// A help session that changes the colours and the input mode again and again: Page Down to the End
// prompt, Home for a second pass, ESC. Spare ESCs end it if a Ctrl+C was taken as a key on the way.
void start_session(const control_case& c)
{
    fake::reset(80, 60, 25);
    fake::the.stdout_is = c.stdout_is;
    fake::the.attribute = users_attribute;
    fake::the.input_mode = users_mode;
    for (fake::key k : {fake::key::page_down, fake::key::home, fake::key::escape, fake::key::escape,
                        fake::key::escape, fake::key::escape})
        fake::then_press(k);
}

class ControlOnItsOwnThread : public ::testing::TestWithParam<control_case> {};

// The handler puts the console back and the system then takes a while to end the process, in which
// the help goes on drawing and reading. Raised just before, at and just after each of the help's
// changes to the console, the event must leave the user's colours and input mode in place.
TEST_P(ControlOnItsOwnThread, LeavesTheConsoleAsTheUserHadIt)
{
    const control_case& c = GetParam();
    start_session(c);
    ASSERT_EQ(fake::run({"/?"}), 0);
    const std::vector<long> changes = fake::the.state_changes_at;
    ASSERT_GE(changes.size(), 6u);

    int ended_by_the_event = 0;
    for (long change : changes) {
        for (long at = change - 1; at <= change + 1; ++at) {
            for (int calls_until_exit : {0, 4}) {
                start_session(c);
                fake::the.threaded_control = {static_cast<int>(c.event), at, calls_until_exit};
                const int status = fake::run({"/?"});
                const std::string where = "event at call " + std::to_string(at) + ", process ended " +
                                          std::to_string(calls_until_exit) + " calls later";
                if (c.stdout_is == fake::stdout_kind::console) {
                    EXPECT_EQ(fake::the.attribute, users_attribute) << where;
                }
                EXPECT_EQ(fake::the.input_mode, users_mode) << where;
                // 0 when the help ended by itself first: a Ctrl+C taken as a key, or a handler
                // that waited for the help's last change, which the help then put back itself.
                EXPECT_TRUE(status == fake::status_control_c_exit || status == 0) << where << ": status " << status;
                if (status == fake::status_control_c_exit)
                    ++ended_by_the_event;
            }
        }
    }
    // Ctrl+Break always ends the help when it lands while the help still runs, which is most of
    // the time; a Ctrl+C is often a key instead, as the help reads keys with the input mode at 0.
    if (c.event == sys::ctrl_break_event) {
        EXPECT_GT(ended_by_the_event, static_cast<int>(changes.size()) * 3);
    } else {
        EXPECT_GT(ended_by_the_event, 0);
    }
}

const control_case control_cases[] = {
    {"ctrl_c_console", sys::ctrl_c_event, fake::stdout_kind::console},
    {"ctrl_break_console", sys::ctrl_break_event, fake::stdout_kind::console},
    {"ctrl_c_redirected", sys::ctrl_c_event, fake::stdout_kind::file},
    {"ctrl_break_redirected", sys::ctrl_break_event, fake::stdout_kind::file},
};

INSTANTIATE_TEST_SUITE_P(Table, ControlOnItsOwnThread, ::testing::ValuesIn(control_cases),
                         [](const ::testing::TestParamInfo<control_case>& info) { return info.param.name; });

}  // namespace
