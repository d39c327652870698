// The clock the measurement step reads: seconds since the windowing layer started. The
// simulated camera and monitors read it too, and the camera's thread waits on it for the
// time of its next frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double seconds() = 0;

  // Blocks until the clock reads `at` or later, or `woken()` is true. `woken` is called
  // with the clock's lock held: at the start, and again after each notify(); it must not
  // call the clock. Whoever makes it true calls notify() after (without holding a lock that
  // `woken` takes), so that no wake-up is lost.
  virtual void waitUntil(double at, const std::function<bool()>& woken) = 0;
  virtual void notify() = 0;
};

// A clock that runs in real time: a wait for a reading sleeps until then.
class RealTimeClock : public Clock {
 public:
  void waitUntil(double at, const std::function<bool()>& woken) override {
    std::unique_lock lock(m_mutex);
    while (!woken()) {
      const double left = at - seconds();
      if (left <= 0) return;
      m_changed.wait_for(lock, std::chrono::duration<double>(left));
    }
  }

  void notify() override {
    { std::lock_guard lock(m_mutex); }
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
};

// Real time from the clock's making; any thread may read it at any time.
class SteadyClock final : public RealTimeClock {
 public:
  double seconds() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  }

 private:
  const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

}  // namespace platform
