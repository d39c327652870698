#include "platform/process/stop_request.h"

#include <windows.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<bool> g_requested{false};

// How long a handler of the end of the console or of the session holds the process, so
// that the loop can shut down and the program exit on its own, which puts the camera back.
// The program's exit ends the wait; Windows ends the process at the latest a few seconds
// after the event, whatever the handler does.
constexpr DWORD kCleanUpWait = 10000;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // Only noted: a second Ctrl+C while the program cleans up changes nothing.
      g_requested.store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process when this handler returns.
      g_requested.store(true);
      Sleep(kCleanUpWait);
      return TRUE;
    default:
      return FALSE;
  }
}

// The end of the session reaches an interactive program as WM_QUERYENDSESSION and
// WM_ENDSESSION to its top-level windows, not as a console event. A hidden top-level
// window of its own (a message-only window gets no broadcasts) on a thread of its own
// answers them: yes to the query, and at the end the stop request, then a wait while the
// main thread puts the camera back; the process ends under the wait when it exits.
LRESULT CALLBACK sessionProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) {
        g_requested.store(true);
        Sleep(kCleanUpWait);
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

DWORD WINAPI sessionThread(void*) {
  WNDCLASSW type{};
  type.lpfnWndProc = sessionProc;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"SolmiraSession";
  if (!RegisterClassW(&type)) return 1;
  HWND window = CreateWindowExW(0, type.lpszClassName, L"Solmira", WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, type.hInstance, nullptr);
  if (!window) return 1;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}

}  // namespace

void installStopRequestHandlers() {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // Without the thread the end of the session is not seen; the rest works as before.
  if (HANDLE thread = CreateThread(nullptr, 0, sessionThread, nullptr, 0, nullptr))
    CloseHandle(thread);
}

bool stopRequested() { return g_requested.load(); }

void setStopRequestClock(StopRequestClock) {}

}  // namespace platform
