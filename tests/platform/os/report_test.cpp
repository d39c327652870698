/*
 * Checks that reportFailure writes one whole line per call, also when threads call it at once, and
 * that errnoText words an errno value.
 */
#include "platform/os/report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace platform::os {
namespace {

TEST(Report, WritesPrefixWhatAndReasonAsOneLine) {
  testing::internal::CaptureStderr();
  reportFailure("v4l2", "cannot open /dev/video0", errnoText(ENOENT));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "v4l2: cannot open /dev/video0: No such file or directory\n");
}

TEST(Report, LinesOfThreadsReportingAtOnceStayWhole) {
  // Long texts make a line written in several pieces likelier to be torn by another thread.
  const std::string what(300, 'w');
  const std::string reason(300, 'r');
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (const char* prefix : {"a", "b", "c", "d"})
    threads.emplace_back([&, prefix] {
      for (int i = 0; i < 200; ++i) reportFailure(prefix, what, reason);
    });
  for (std::thread& t : threads) t.join();
  std::istringstream lines(testing::internal::GetCapturedStderr());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // 1 + 2 + 300 + 2 + 300 = 605: prefix letter, two separators, two texts; getline has dropped
    // the newline.
    ASSERT_EQ(line.size(), 1 + 2 + what.size() + 2 + reason.size());
    ASSERT_EQ(line.substr(1), ": " + what + ": " + reason);
  }
  // Four threads with 200 reports each.
  EXPECT_EQ(count, 800);
}

TEST(Report, ErrnoTextNamesKnownAndUnknownErrors) {
  EXPECT_EQ(errnoText(EACCES), "Permission denied");
  EXPECT_EQ(errnoText(EINTR), "Interrupted system call");
  EXPECT_EQ(errnoText(987654), "Unknown error 987654");
}

}  // namespace
}  // namespace platform::os
