// The unit tests' main: GoogleTest, plus a watchdog that ends a test stuck in a loop that never waits.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Every test here takes milliseconds of processor time, sanitizers included; one that has used a
// second of it is spinning. Processor time, not the clock, so that a loaded machine is no fault.
const int watchdog_seconds = 1;

char running_test[512];

extern "C" void on_watchdog(int)
{
    const char before[] = "\nwatchdog: ";
    const char after[] = " used a second of processor time: a loop that never waits for the (fake) user?\n";
    (void)!write(STDERR_FILENO, before, sizeof before - 1);
    (void)!write(STDERR_FILENO, running_test, std::strlen(running_test));
    (void)!write(STDERR_FILENO, after, sizeof after - 1);
    _exit(1);
}

class watchdog : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override
    {
        std::snprintf(running_test, sizeof running_test, "%s.%s", test.test_suite_name(), test.name());
        arm(watchdog_seconds);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { arm(0); }

    static void arm(int seconds)
    {
        itimerval timer = {};
        timer.it_value.tv_sec = seconds;
        setitimer(ITIMER_PROF, &timer, nullptr);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::signal(SIGPROF, on_watchdog);
    ::testing::UnitTest::GetInstance()->listeners().Append(new watchdog);
    return RUN_ALL_TESTS();
}
