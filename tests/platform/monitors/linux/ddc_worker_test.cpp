#include "platform/monitors/linux/ddc_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using platform::DdcBusWorkers;
using namespace std::chrono_literals;

// What the jobs did, in the order they did it.
class Log {
 public:
  DdcBusWorkers::Job add(std::string what) {
    return [this, what] {
      const std::lock_guard lock(m_mutex);
      m_lines.push_back(what);
    };
  }
  std::vector<std::string> lines() {
    const std::lock_guard lock(m_mutex);
    return m_lines;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

TEST(DdcBusWorkersTest, JobsOfABusRunInOrderAndAMonitorsLatestWaitingSetWins) {
  DdcBusWorkers workers;
  Log log;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  workers.post(4, [open] { open.wait(); });  // holds the bus while the rest is queued
  workers.postSet(4, 1, log.add("monitor 1 = 10"));
  workers.postSet(4, 2, log.add("monitor 2 = 10"));
  workers.postSet(4, 1, log.add("monitor 1 = 20"));  // takes the waiting one's place
  std::future<int> read = workers.call(
      4,
      [&] {
        log.add("monitor 1 read")();
        return 7;
      },
      1);
  workers.postSet(4, 1, log.add("monitor 1 = 30"));  // after the read: stays after it
  workers.postSet(4, 1, log.add("monitor 1 = 40"));
  workers.post(4, log.add("close"));
  workers.postSet(4, 1, log.add("monitor 1 = 50"));  // a close between does not hold it back
  gate.set_value();
  EXPECT_EQ(read.get(), 7);
  EXPECT_TRUE(workers.wait());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"monitor 1 = 20", "monitor 2 = 10",
                                                   "monitor 1 read", "monitor 1 = 50", "close"}));
}

TEST(DdcBusWorkersTest, BusesRunSideBySideEachOnAThreadMadeReady) {
  std::atomic<int> ready{0};
  DdcBusWorkers workers([&] { ++ready; });
  // Each job waits for the other bus's job to start: one after the other, neither would.
  std::atomic<int> started{0};
  std::atomic<int> metTheOther{0};
  const auto job = [&] {
    ++started;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (started < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    if (started == 2) ++metTheOther;
  };
  workers.post(4, job);
  workers.post(6, job);
  EXPECT_TRUE(workers.wait());
  EXPECT_EQ(metTheOther, 2);
  EXPECT_EQ(ready, 2);
}

TEST(DdcBusWorkersTest, AWaitEndsAtItsDeadlineAndAnAbandonedJobFinishesOnItsOwn) {
  auto workers = std::make_unique<DdcBusWorkers>();
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  workers->post(4, [open, done] {
    open.wait();
    done->set_value();
  });
  Log log;
  workers->post(4, log.add("queued behind"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(workers->wait(start + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  workers->abandon();
  workers.reset();  // nothing left to wait for: the object goes at once
  gate.set_value();
  EXPECT_EQ(finished.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});  // dropped with the abandon
}

}  // namespace
