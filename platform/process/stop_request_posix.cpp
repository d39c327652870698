#include <signal.h>

#include <atomic>
#include <initializer_list>

#include "platform/process/stop_request.h"

namespace platform {
namespace {

std::atomic<bool> g_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onStopSignal(int) { g_requested.store(true); }

}  // namespace

void installStopRequestHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // A second Ctrl+C while the program shuts down ends it at once.
  action.sa_flags = SA_RESETHAND;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool stopRequested() { return g_requested.load(); }

}  // namespace platform
