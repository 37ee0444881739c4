// The stop signals as a request the render can see: taken once, ignored ones left alone, a second
// one fatal, and a watcher that ends with its object.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tools/zqhost/commands/stop_signals.h"

namespace {

// Waits, up to a generous bound, until `stop` holds a request.
int AwaitRequest(const zqhost::StopSignals& stop) {
    for (int wait = 0; wait < 2000 && stop.received() == 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return stop.received();
}

class StopSignalsTest : public testing::Test {
protected:
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StopSignalsTest, EachStopSignalBecomesTheRequestAndNothingElse) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        {
            const zqhost::StopSignals stop;
            EXPECT_EQ(stop.received(), 0);
            kill(getpid(), signal);
            EXPECT_EQ(AwaitRequest(stop), signal);
        }
        // Still here: the signal was taken as the request, not delivered when the object went.
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, signal), 0) << signal;
    }
}

TEST_F(StopSignalsTest, ASignalTheProcessIgnoresStaysIgnored) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    sigaction(SIGHUP, &ignore, &previous);
    {
        const zqhost::StopSignals stop;
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGTERM);
        EXPECT_EQ(AwaitRequest(stop), SIGTERM) << "the ignored SIGHUP must not be the request";
    }
    sigaction(SIGHUP, &previous, nullptr);
}

TEST_F(StopSignalsTest, ASecondSignalEndsTheProcessByIt) {
    EXPECT_EXIT(
        {
            const zqhost::StopSignals stop;
            kill(getpid(), SIGINT);
            AwaitRequest(stop);
            kill(getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::seconds(20));
            _exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

// Objects made and dropped one after another each start and end their watcher: none is left
// waiting, and none takes the signals meant for the next.
TEST_F(StopSignalsTest, ObjectsOneAfterAnotherEachSeeTheirOwnSignal) {
    for (int round = 0; round < 20; ++round) {
        const zqhost::StopSignals stop;
        if (round % 5 == 4) {
            kill(getpid(), SIGINT);
            EXPECT_EQ(AwaitRequest(stop), SIGINT) << "round " << round;
        } else {
            EXPECT_EQ(stop.received(), 0) << "round " << round;
        }
    }
}

}  // namespace
