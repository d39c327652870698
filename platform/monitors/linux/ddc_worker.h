// One worker thread per I2C bus for the DDC/CI exchanges. Monitors on different buses are
// independent, so their exchanges run side by side; those on one bus run one after
// another, in the order they were queued. A brightness set is handed to the monitor's
// bus and the caller goes on at once: the program never looks at a set's result.
//
// The entry points, for anything that talks to a DDC/CI monitor off the main thread:
//   post(bus, job)                 queue a job on the bus's worker, after all others
//   postSet(bus, monitor, job)     the same for a set: a newer set for `monitor` replaces
//                                  its set still waiting, so a monitor gets the latest
//                                  value and its sets are never reordered
//   call(bus, fn, monitor)         queue fn (a read of `monitor`) and get its result as a
//                                  std::future; a later set of the monitor stays after it
// A job that needs the library's per-thread settings gets them: every worker runs the
// start function it was given before its first job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace platform {

class DdcBusWorkers {
 public:
  using Job = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  // `threadStart` runs on each worker thread before its first job.
  explicit DdcBusWorkers(Job threadStart = {});
  // Waits for every job queued, then ends the threads.
  ~DdcBusWorkers();
  DdcBusWorkers(const DdcBusWorkers&) = delete;
  DdcBusWorkers& operator=(const DdcBusWorkers&) = delete;

  // Queues `job` on the worker of `bus` (-1: the displays not reached over I2C).
  void post(int bus, Job job) { queue(bus, std::move(job), 0, false); }
  // Queues the set `job` of `monitor` (nonzero): when the monitor's last job still waiting
  // is a set, the new one takes its place.
  void postSet(int bus, std::uintptr_t monitor, Job job) {
    queue(bus, std::move(job), monitor, true);
  }

  // Queues `fn` on the worker of `bus`; its result comes through the future. With a
  // nonzero `monitor`, a read of that monitor: the monitor's sets queued later stay later.
  template <class F>
  std::future<std::invoke_result_t<F>> call(int bus, F fn, std::uintptr_t monitor = 0) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(fn));
    std::future<std::invoke_result_t<F>> result = task->get_future();
    queue(
        bus, [task] { (*task)(); }, monitor, false);
    return result;
  }

  // Waits until every job queued so far has run, until `deadline` at most (none: as long
  // as it takes). False when jobs were still queued or running at the deadline.
  bool wait(std::optional<Clock::time_point> deadline = std::nullopt);

  // Ends the threads without waiting any longer: the jobs still queued are dropped, and
  // a job still running finishes on its own, its thread let go. What the jobs use must
  // then be theirs (held by shared pointers), not the caller's.
  void abandon();

 private:
  struct Queued {
    Job job;
    std::uintptr_t monitor;  // the monitor it is for, or 0
    bool set;
  };
  struct Bus {
    std::deque<Queued> queue;
    bool running = false;  // a job of this bus is under way
    std::thread thread;
  };
  // What the threads share; held by each thread, so that an abandoned thread outlives
  // the object.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, Bus> buses;
    bool stopping = false;
    Job threadStart;
  };
  void queue(int bus, Job job, std::uintptr_t monitor, bool set);
  static void run(std::shared_ptr<State> state, int bus);

  std::shared_ptr<State> m_state;
};

}  // namespace platform
