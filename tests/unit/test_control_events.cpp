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
const std::uint32_t virtual_terminal_input = 0x0200;

struct control_case {
    const char* name;
    std::uint32_t event;
    fake::stdout_kind stdout_is;
    bool ends_the_help;  // the system ends the process once the handlers let the event pass
    std::uint32_t mode = users_mode;  // the user's input mode when the help starts
    bool handler_fails = false;       // SetConsoleCtrlHandler fails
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
    fake::the.input_mode = c.mode;
    fake::the.ctrl_handler_fails = c.handler_fails;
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
        EXPECT_EQ(changes[i].value, changes[i].is_mode ? c.mode : users_attribute)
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

// The calls around each of the help's changes to the console, and its last two calls: the exit,
// and the one before it, by which its ESC has put the console back.
std::vector<long> moments_to_raise(const std::vector<fake::state_change>& changes, long exit_call)
{
    std::vector<long> moments = {exit_call - 1, exit_call};
    for (const fake::state_change& change : changes) {
        for (long at = change.at_call - 1; at <= change.at_call + 1; ++at)
            moments.push_back(at);
    }
    std::sort(moments.begin(), moments.end());
    moments.erase(std::unique(moments.begin(), moments.end()), moments.end());
    return moments;
}

// The handler puts the console back and the system then takes a while to end the process, in which
// the help goes on drawing and reading. Raised just before, at and just after each of the help's
// changes to the console, an event that ends the help must leave the user's colours and input mode
// in place; one that does not (logoff, shutdown) must leave the help alone to go on to its ESC.
// Once the help has put the console back at ESC, an event is taken and changes nothing: the help
// ends with its own status. Without a handler the help changes no input mode at all.
TEST_P(ControlOnItsOwnThread, LeavesTheConsoleAsTheUserHadIt)
{
    const control_case& c = GetParam();
    start_session(c);
    ASSERT_EQ(fake::run({"/?"}), 0);
    const std::vector<fake::state_change> changes = fake::the.state_changes;
    ASSERT_GE(changes.size(), 6u);
    const long first_to_put_back = first_change_to_put_back(changes);
    ASSERT_GT(first_to_put_back, 0);
    const long exit_call = fake::the.seam_calls;
    const std::size_t handlers = c.handler_fails ? 0 : 1;

    for (long at : moments_to_raise(changes, exit_call)) {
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
                if (c.stdout_is == fake::stdout_kind::console && !c.handler_fails) {
                    EXPECT_EQ(fake::the.attribute, users_attribute) << where;
                }
                EXPECT_EQ(fake::the.input_mode, c.mode) << where;
                if (c.handler_fails) {
                    EXPECT_TRUE(fake::the.modes_set.empty()) << where << ": an input mode set with no handler";
                }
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
                    EXPECT_EQ(raised.handlers, handlers) << where << ": the handlers when the event came";
                }
                if (!c.ends_the_help) {
                    EXPECT_FALSE(raised.taken) << where << ": the handler kept the event from the system";
                    for (const fake::state_change& made : fake::the.state_changes) {
                        EXPECT_FALSE(made.by_handler) << where << ": the handler acted on an event not the help's";
                    }
                    EXPECT_EQ(status, 0) << where << ": the help did not go on to its ESC";
                } else if (raised.taken) {
                    // The help had taken the console's lock for its put-back first: its status stands.
                    EXPECT_EQ(status, 0) << where;
                    EXPECT_FALSE(fake::the.ended_by_system) << where;
                    for (const fake::state_change& made : fake::the.state_changes) {
                        EXPECT_FALSE(made.by_handler) << where << ": the handler changed the console after ESC";
                    }
                } else {
                    expect_handler_put_back(c, raised.handlers > 0 && at >= first_to_put_back, where);
                    // A handler that came first keeps the console's lock: the help cannot end by
                    // itself. With none, it may have ended before the system could end it.
                    if (raised.handlers > 0) {
                        EXPECT_LT(at, exit_call) << where << ": an event after ESC's put-back was let pass";
                        EXPECT_TRUE(fake::the.ended_by_system) << where << ": the help went on past the handler";
                    }
                    if (!fake::the.ended_by_system) {
                        EXPECT_EQ(status, 0) << where;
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
    // The help reads keys in the user's mode without virtual-terminal input, and puts the user's back.
    {"ctrl_c_virtual_terminal_input", sys::ctrl_c_event, fake::stdout_kind::console, true,
     users_mode | virtual_terminal_input},
    {"ctrl_break_virtual_terminal_input", sys::ctrl_break_event, fake::stdout_kind::console, true,
     users_mode | virtual_terminal_input},
    {"close_virtual_terminal_input_redirected", sys::ctrl_close_event, fake::stdout_kind::file, true,
     users_mode | virtual_terminal_input},
    {"logoff_virtual_terminal_input", sys::ctrl_logoff_event, fake::stdout_kind::console, false,
     users_mode | virtual_terminal_input},
    // No handler to put anything back: the help reads in the user's mode, and the user's colours
    // are lost to an event, as nothing could put them back.
    {"ctrl_break_no_handler", sys::ctrl_break_event, fake::stdout_kind::console, true, users_mode, true},
    {"ctrl_c_no_handler", sys::ctrl_c_event, fake::stdout_kind::console, true, users_mode, true},
};

INSTANTIATE_TEST_SUITE_P(Table, ControlOnItsOwnThread, ::testing::ValuesIn(control_cases),
                         [](const ::testing::TestParamInfo<control_case>& info) { return info.param.name; });

// Handlers of the tests' own, registered before the help's: what is tested is how the fake waits
// for the handlers' thread.
std::atomic<bool> slow_handler_done(false);
// A step of the slow handler after its first: longer than the limit on a first step, as a loaded
// machine may make any step.
const std::chrono::milliseconds slow_step(400);

bool slow_handler(std::uint32_t)
{
    sys::sleep(1);  // lets the program get on, as a handler that waits for the console lock does
    std::this_thread::sleep_for(slow_step);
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
// the program's sleeps wait for its next step and are not idle. Only its first step has a limit
// of wall clock; the later ones are counted by calls.
TEST(HandlersThread, ASlowHandlerIsNoHang)
{
    fake::reset(80, 60, 25);
    fake::the.control_handlers.push_back(slow_handler);
    fake::the.handler_step_limit = slow_step / 2;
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
