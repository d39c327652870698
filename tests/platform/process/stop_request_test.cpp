// Stop requests from outside: the signals that end sensor mode as Esc does.
#include "platform/process/stop_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// A closing terminal sends SIGHUP twice, `systemctl stop` may send SIGTERM again: once a
// stop is requested, more requests change nothing; only a Ctrl+C 5 s or more after the
// first one ends the process at once, as Ctrl+C ends a program without a handler. The
// requests are timed on a clock the test moves.
std::atomic<long long> g_stopClock{1000};

TEST(StopRequestTest, MoreRequestsChangeNothingButALateCtrlCEndsAtOnce) {
  EXPECT_EXIT(
      {
        platform::setStopRequestClock([] { return g_stopClock.load(); });
        platform::installStopRequestHandlers();
        for (const int signal : {SIGHUP, SIGHUP, SIGTERM, SIGINT, SIGTERM}) std::raise(signal);
        if (!platform::stopRequested()) std::_Exit(1);
        g_stopClock = 1000 + 4999;  // a Ctrl+C just before the 5 s changes nothing either
        std::raise(SIGINT);
        std::fputs("still running at 4.999 s\n", stderr);
        g_stopClock = 1000 + 5000;
        std::raise(SIGHUP);
        std::raise(SIGTERM);
        std::raise(SIGINT);
        std::_Exit(2);
      },
      testing::KilledBySignal(SIGINT), "still running at 4.999 s");
}

// Each stop signal alone is a request, and the process lives on to put the camera back;
// Ctrl+\ too, which would otherwise end it with a core dump.
TEST(StopRequestTest, EachStopSignalIsARequest) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(
        {
          platform::installStopRequestHandlers();
          if (platform::stopRequested()) std::_Exit(1);
          std::raise(signal);
          std::_Exit(platform::stopRequested() ? 3 : 4);
        },
        testing::ExitedWithCode(3), "");
  }
}

}  // namespace
