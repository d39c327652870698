// Shared pieces of the unit tests: a shell that records what it was asked to start, a
// sim platform in-process, and the capture of stdout and stderr.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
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

// A clock that reads what the test sets. A thread waiting on it wakes when the test moves
// it to the reading waited for, and the test can wait for such a thread to be waiting.
class ManualClock final : public platform::Clock {
 public:
  double seconds() override { return m_now; }

  void set(double seconds) {
    {
      std::lock_guard lock(m_mutex);
      m_now = seconds;
    }
    m_changed.notify_all();
  }
  void advance(double seconds) {
    {
      std::lock_guard lock(m_mutex);
      m_now = m_now + seconds;
    }
    m_changed.notify_all();
  }

  void waitUntil(double at, const std::function<bool()>& woken) override {
    std::unique_lock lock(m_mutex);
    const auto waiting = m_waits.insert(at);
    m_waiting.notify_all();
    m_changed.wait(lock, [&] { return m_now >= at || woken(); });
    m_waits.erase(waiting);
  }

  void notify() override {
    { std::lock_guard lock(m_mutex); }
    m_changed.notify_all();
  }

  // The earliest reading after the present one that a thread waits for, once one does
  // (a camera's thread that has made every frame due by now); none within `seconds` of
  // real time.
  std::optional<double> nextWait(double seconds = 5.0) {
    std::unique_lock lock(m_mutex);
    std::optional<double> next;
    m_waiting.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      const auto it = m_waits.upper_bound(m_now);
      if (it != m_waits.end()) next = *it;
      return next.has_value();
    });
    return next;
  }

 private:
  std::atomic<double> m_now{0.0};
  std::mutex m_mutex;
  std::condition_variable m_changed;  // the reading moved, or a waiter may be woken
  std::condition_variable m_waiting;  // a thread began to wait
  std::multiset<double> m_waits;      // the readings waited for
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
