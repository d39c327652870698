// Shared pieces of the unit tests: a shell that records what it was asked to start, a
// sim platform in-process, and stdout capture.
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

// Captures what the code under test prints on stdout.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
  }
  std::string take() {
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

}  // namespace testsupport
