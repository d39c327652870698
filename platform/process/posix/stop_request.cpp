#include "platform/process/stop_request.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <initializer_list>

namespace platform {
namespace {

std::atomic<bool> g_requested{false};
// When the first request came, in milliseconds of the monotonic clock.
std::atomic<long long> g_requestedAt{0};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<long long>::is_always_lock_free);

// A clean-up that itself hangs (a camera driver that never answers) can still be ended
// from the terminal: Ctrl+C once more, this long after the first request.
constexpr long long kLastResortMilliseconds = 5000;

long long monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::atomic<StopRequestClock> g_clock{monotonicMilliseconds};
static_assert(std::atomic<StopRequestClock>::is_always_lock_free);

long long nowMilliseconds() { return g_clock.load()(); }

// Stays installed: a terminal that closes sends SIGHUP twice, `systemctl stop` may send
// SIGTERM again, and a second signal must not cut short the clean-up the first one began.
extern "C" void onStopSignal(int signal) {
  if (!g_requested.exchange(true)) {
    g_requestedAt.store(nowMilliseconds());
    return;
  }
  if (signal == SIGINT && nowMilliseconds() - g_requestedAt.load() >= kLastResortMilliseconds) {
    // Ends the process as an unhandled Ctrl+C does.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGINT, &fallback, nullptr);
    raise(SIGINT);
  }
}

}  // namespace

void installStopRequestHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  // Each stop signal is held off while the handler runs for another.
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&action.sa_mask, signal);
  // No SA_RESTART: a write blocked on a full pipe whose reader no longer reads ends
  // with the request, so the loop gets to see it.
  action.sa_flags = 0;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
}

bool stopRequested() { return g_requested.load(); }

void setStopRequestClock(StopRequestClock clock) {
  g_clock.store(clock ? clock : monotonicMilliseconds);
}

}  // namespace platform
