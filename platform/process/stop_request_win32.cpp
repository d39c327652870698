#include <windows.h>

#include <atomic>

#include "platform/process/stop_request.h"

namespace platform {
namespace {

std::atomic<bool> g_requested{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_requested.store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process when this handler returns, and at the latest a few
      // seconds later. The handler waits so the loop can shut down and the program exit
      // on its own, which puts the camera back.
      g_requested.store(true);
      Sleep(10000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void installStopRequestHandlers() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

bool stopRequested() { return g_requested.load(); }

}  // namespace platform
