// Control events raised on the system's own thread at every moment the help changes the console.
#include "fake_system.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::uint16_t users_attribute = 0x1E;
const std::uint32_t users_mode = 0x1F7;

struct control_case {
    const char* name;
    std::uint32_t event;
    fake::stdout_kind stdout_is;
    bool ends_the_help;  // the system ends the process once the handlers let the event pass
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

// The call of the help's first change that reached the console (its colours on the screen, or the
// input mode when standard output is redirected): from then on it has something to put back.
long first_change_to_put_back(const std::vector<fake::state_change>& changes)
{
    for (const fake::state_change& change : changes) {
        if (!change.by_handler && change.took)
            return change.at_call;
    }
    return 0;
}

// What the handler did and what the help did after it, checked against the console's history.
void expect_handler_put_back(const control_case& c, bool had_to_put_back, const std::string& where)
{
    const std::vector<fake::state_change>& changes = fake::the.state_changes;
    std::size_t first_by_handler = changes.size();
    bool attribute_put_back = false;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!changes[i].by_handler)
            continue;
        first_by_handler = std::min(first_by_handler, i);
        EXPECT_EQ(changes[i].value, changes[i].is_mode ? users_mode : users_attribute)
            << where << ": the handler set something that was not the user's";
        attribute_put_back = attribute_put_back || !changes[i].is_mode;
    }
    if (c.stdout_is == fake::stdout_kind::console && had_to_put_back) {
        EXPECT_TRUE(attribute_put_back) << where << ": the handler did not put the user's colours back";
    }
    for (std::size_t i = first_by_handler; i < changes.size(); ++i) {
        EXPECT_TRUE(changes[i].by_handler) << where << ": the help changed the console after the handler had put it "
                                           << "back (call " << changes[i].at_call << ")";
    }
}

class ControlOnItsOwnThread : public ::testing::TestWithParam<control_case> {};

// The handler puts the console back and the system then takes a while to end the process, in which
// the help goes on drawing and reading. Raised just before, at and just after each of the help's
// changes to the console, an event that ends the help must leave the user's colours and input mode
// in place; one that does not (logoff, shutdown) must leave the help alone to go on to its ESC.
TEST_P(ControlOnItsOwnThread, LeavesTheConsoleAsTheUserHadIt)
{
    const control_case& c = GetParam();
    start_session(c);
    ASSERT_EQ(fake::run({"/?"}), 0);
    const std::vector<fake::state_change> changes = fake::the.state_changes;
    ASSERT_GE(changes.size(), 6u);
    const long first_to_put_back = first_change_to_put_back(changes);
    ASSERT_GT(first_to_put_back, 0);

    for (const fake::state_change& change : changes) {
        for (long at = change.at_call - 1; at <= change.at_call + 1; ++at) {
            for (int calls_until_exit : {0, 4}) {
                start_session(c);
                fake::the.threaded_control = {static_cast<int>(c.event), at, calls_until_exit};
                const std::string where = "event at call " + std::to_string(at) + ", process ended " +
                                          std::to_string(calls_until_exit) + " calls later";
                int status = -1;
                try {
                    status = fake::run({"/?"});
                } catch (const fake::hung& h) {
                    ADD_FAILURE() << where << ": " << h.what();
                    continue;
                }
                if (c.stdout_is == fake::stdout_kind::console) {
                    EXPECT_EQ(fake::the.attribute, users_attribute) << where;
                }
                EXPECT_EQ(fake::the.input_mode, users_mode) << where;
                if (fake::the.controls_raised.size() != 1) {
                    ADD_FAILURE() << where << ": " << fake::the.controls_raised.size() << " events raised";
                    continue;
                }
                const fake::control_raised& raised = fake::the.controls_raised[0];
                // A Ctrl+C while the help reads with the input mode at 0 is a key, and the help
                // ends by itself, with its own status.
                if (raised.as_key) {
                    EXPECT_EQ(status, 0) << where;
                    continue;
                }
                if (at >= first_to_put_back) {
                    EXPECT_EQ(raised.handlers, 1u) << where << ": no handler when the event came";
                }
                EXPECT_FALSE(raised.taken) << where << ": the handler kept the event from the system";
                if (c.ends_the_help) {
                    expect_handler_put_back(c, at >= first_to_put_back, where);
                    // Unless the system ended it, the help ended by itself before the system could.
                    if (!fake::the.ended_by_system) {
                        EXPECT_EQ(status, 0) << where;
                    }
                } else {
                    for (const fake::state_change& made : fake::the.state_changes) {
                        EXPECT_FALSE(made.by_handler) << where << ": the handler acted on an event not the help's";
                    }
                    EXPECT_EQ(status, 0) << where << ": the help did not go on to its ESC";
                }
            }
        }
    }
}

const control_case control_cases[] = {
    {"ctrl_c_console", sys::ctrl_c_event, fake::stdout_kind::console, true},
    {"ctrl_break_console", sys::ctrl_break_event, fake::stdout_kind::console, true},
    {"close_console", sys::ctrl_close_event, fake::stdout_kind::console, true},
    {"logoff_console", sys::ctrl_logoff_event, fake::stdout_kind::console, false},
    {"shutdown_console", sys::ctrl_shutdown_event, fake::stdout_kind::console, false},
    {"ctrl_c_redirected", sys::ctrl_c_event, fake::stdout_kind::file, true},
    {"ctrl_break_redirected", sys::ctrl_break_event, fake::stdout_kind::file, true},
    {"close_redirected", sys::ctrl_close_event, fake::stdout_kind::file, true},
    {"logoff_redirected", sys::ctrl_logoff_event, fake::stdout_kind::file, false},
    {"shutdown_redirected", sys::ctrl_shutdown_event, fake::stdout_kind::file, false},
};

INSTANTIATE_TEST_SUITE_P(Table, ControlOnItsOwnThread, ::testing::ValuesIn(control_cases),
                         [](const ::testing::TestParamInfo<control_case>& info) { return info.param.name; });

// Handlers of the tests' own, registered before the help's: what is tested is how the fake waits
// for the handlers' thread.
std::atomic<bool> slow_handler_done(false);

bool slow_handler(std::uint32_t)
{
    sys::sleep(1);  // lets the program get on, as a handler that waits for the console lock does
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slow_handler_done = true;
    return false;
}

std::atomic<bool> blocked_handler_done(false);

bool handler_that_blocks(std::uint32_t)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a wait that is no sys::sleep
    blocked_handler_done = true;
    return false;
}

// A handlers' thread that a loaded machine leaves unscheduled for a while is no hang: while it runs,
// the program's sleeps wait for its next step and are not idle.
TEST(HandlersThread, ASlowHandlerIsNoHang)
{
    fake::reset(80, 60, 25);
    fake::the.control_handlers.push_back(slow_handler);
    fake::the.idle_sleeps_before_hung = 100;
    fake::the.threaded_control = {static_cast<int>(sys::ctrl_break_event), 1, 0};
    slow_handler_done = false;
    EXPECT_EQ(fake::run({"/?"}), fake::status_control_c_exit);
    EXPECT_TRUE(slow_handler_done);
    EXPECT_TRUE(fake::the.ended_by_system);
}

// A handler that waits by other means than sys::sleep would hang the suite: the run ends as hung
// after the fake's limit instead, and the handlers' thread is still joined.
TEST(HandlersThread, AHandlerThatBlocksEndsTheRunAsHung)
{
    fake::reset(80, 60, 25);
    fake::the.control_handlers.push_back(handler_that_blocks);
    fake::the.handler_step_limit = std::chrono::milliseconds(100);
    fake::the.threaded_control = {static_cast<int>(sys::ctrl_break_event), 1, 0};
    blocked_handler_done = false;
    try {
        fake::run({"/?"});
        ADD_FAILURE() << "the run ended without fake::hung";
    } catch (const fake::hung& h) {
        EXPECT_NE(std::string(h.what()).find("neither finished nor waited"), std::string::npos) << h.what();
    }
    EXPECT_TRUE(blocked_handler_done) << "the handlers' thread was not joined";
}

}  // namespace
