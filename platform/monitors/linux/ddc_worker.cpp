/*
 * Runs jobs on one thread per bus, started by the first job queued there. A single mutex guards
 * every bus's queue and flags, and a single condition variable tells both idle workers and waiting
 * callers of changes. Destruction drains the queues before joining; abandon() drops them and gives
 * up the state, so no other method may be called after it.
 */
#include "platform/monitors/linux/ddc_worker.h"

#include <algorithm>

namespace platform {

DdcBusWorkers::DdcBusWorkers(Job threadStart) : m_state(std::make_shared<State>()) {
  m_state->threadStart = std::move(threadStart);
}

DdcBusWorkers::~DdcBusWorkers() {
  if (!m_state) return;
  wait();
  {
    const std::lock_guard lock(m_state->mutex);
    m_state->stopping = true;
  }
  m_state->changed.notify_all();
  for (auto& [bus, worker] : m_state->buses)
    if (worker.thread.joinable()) worker.thread.join();
}

void DdcBusWorkers::queue(int bus, Job job, std::uintptr_t monitor, bool set) {
  {
    const std::lock_guard lock(m_state->mutex);
    Bus& worker = m_state->buses[bus];
    // The monitor's last job still waiting: a set is replaced by the newer one; a read
    // stays before it.
    const auto last = set ? std::find_if(worker.queue.rbegin(), worker.queue.rend(),
                                         [&](const Queued& q) { return q.monitor == monitor; })
                          : worker.queue.rend();
    // With set A and then read R waiting for a monitor, a new set B finds R first from the back
    // and is appended; with only A waiting, B takes A's place in the queue.
    if (last != worker.queue.rend() && last->set)
      last->job = std::move(job);
    else
      worker.queue.push_back({std::move(job), monitor, set});
    if (!worker.thread.joinable()) worker.thread = std::thread(run, m_state, bus);
  }
  m_state->changed.notify_all();
}

void DdcBusWorkers::run(std::shared_ptr<State> state, int bus) {
  if (state->threadStart) state->threadStart();
  std::unique_lock lock(state->mutex);
  // Stays valid while other buses are added, since a std::map never moves its elements.
  Bus& worker = state->buses[bus];
  for (;;) {
    state->changed.wait(lock, [&] { return state->stopping || !worker.queue.empty(); });
    if (worker.queue.empty()) return;  // stopping, nothing left
    Job job = std::move(worker.queue.front().job);
    worker.queue.pop_front();
    // Set under the same lock as the pop, or wait() could see an empty queue and report idle
    // before the job has run.
    worker.running = true;
    lock.unlock();
    job();
    job = nullptr;  // what it held goes before the wait below is told
    lock.lock();
    worker.running = false;
    state->changed.notify_all();
    if (state->stopping && worker.queue.empty()) return;
  }
}

bool DdcBusWorkers::wait(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(m_state->mutex);
  const auto idle = [&] {
    return std::all_of(m_state->buses.begin(), m_state->buses.end(), [](const auto& entry) {
      return entry.second.queue.empty() && !entry.second.running;
    });
  };
  if (!deadline) {
    m_state->changed.wait(lock, idle);
    return true;
  }
  return m_state->changed.wait_until(lock, *deadline, idle);
}

void DdcBusWorkers::abandon() {
  {
    const std::lock_guard lock(m_state->mutex);
    m_state->stopping = true;
    for (auto& [bus, worker] : m_state->buses) {
      worker.queue.clear();
      if (worker.thread.joinable()) worker.thread.detach();
    }
  }
  m_state->changed.notify_all();
  // The empty pointer makes the destructor return at once; detached threads keep the state alive
  // through their own copies.
  m_state.reset();
}

}  // namespace platform
