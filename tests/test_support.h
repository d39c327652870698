// Shared pieces of the unit tests: a shell that records what it was asked to start, a
// sim platform in-process, and the capture of stdout and stderr.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/monitors/sim.h"
#include "platform/process/clock.h"
#include "platform/process/services.h"
#include "platform/shell/shell.h"
#include "platform/sim/journal.h"
#include "platform/sim/scenario.h"

namespace testsupport {

class RecordingShell final : public platform::Shell {
 public:
  void start(const char* file, std::span<const std::string> arguments) override {
    std::string line = file;
    for (const auto& a : arguments) line += " " + a;
    started.push_back(line);
  }
  std::vector<std::string> started;
};

// A clock that reads what the test sets.
class ManualClock final : public platform::Clock {
 public:
  double seconds() override { return now; }
  double now = 0.0;
};

inline platform::sim::Scenario scenarioFrom(const char* json) {
  platform::sim::Scenario s;
  std::string error;
  EXPECT_TRUE(platform::sim::parseScenario(json, s, error)) << error;
  return s;
}

// Captures what the code under test prints on stdout (or stderr) until take(), or until it
// goes out of scope, so that a failed assertion never leaves the capture running.
template <bool kStderr>
class CapturedOutput {
 public:
  CapturedOutput() {
    std::fflush(kStderr ? stderr : stdout);
    if (kStderr)
      testing::internal::CaptureStderr();
    else
      testing::internal::CaptureStdout();
  }
  ~CapturedOutput() {
    if (!m_taken) take();
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  std::string take() {
    std::fflush(kStderr ? stderr : stdout);
    m_taken = true;
    return kStderr ? testing::internal::GetCapturedStderr()
                   : testing::internal::GetCapturedStdout();
  }

 private:
  bool m_taken = false;
};

using CapturedStdout = CapturedOutput<false>;
using CapturedStderr = CapturedOutput<true>;

}  // namespace testsupport
