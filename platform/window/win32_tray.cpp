// The notification-area icon over Shell_NotifyIcon. A hidden top-level window of its own,
// on a thread of its own, owns the icon: it takes the icon's mouse messages, shows the menu
// (TrackPopupMenu runs a loop of its own until the user chooses) and hears the taskbar
// start again after Explorer restarted ("TaskbarCreated", sent to top-level windows only),
// when the icon has to be added again. Every Shell_NotifyIcon call is made on that thread.
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>

#include "platform/window/tray.h"

namespace platform::window::tray {
namespace {

constexpr UINT kIconMessage = WM_APP + 1;  // the icon's mouse messages
constexpr UINT kTipChanged = WM_APP + 2;
constexpr UINT kRemove = WM_APP + 3;
constexpr UINT kIconId = 1;
constexpr UINT kToggleCommand = 1;
constexpr UINT kQuitCommand = 2;
constexpr const wchar_t* kClassName = L"SolmiraTray";

struct Thread {
  HANDLE handle = nullptr;
  HANDLE ready = nullptr;  // set once the window exists, or could not be made
  HWND window = nullptr;
};
Thread g;

// The tray thread's own.
UINT g_taskbarCreated = 0;
HICON g_icon = nullptr;
bool g_added = false;
bool g_saidMissing = false;

// Shared with the window backend's thread.
std::mutex g_tipMutex;
std::wstring g_tip = L"Solmira";
std::string g_lastTip;  // the backend's thread's own: the text last given
std::atomic<bool> g_shown{false};
std::atomic<bool> g_toggle{false};
std::atomic<bool> g_quit{false};

NOTIFYICONDATAW iconData(HWND window, UINT flags) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  data.uFlags = flags;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = g_icon;
  std::lock_guard<std::mutex> lock(g_tipMutex);
  std::wcsncpy(data.szTip, g_tip.c_str(), sizeof data.szTip / sizeof data.szTip[0] - 1);
  return data;
}

void addIcon(HWND window) {
  NOTIFYICONDATAW data = iconData(window, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  g_added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  // Explorer not started yet (early at login), or a shell without a notification area: the
  // taskbar's start, when it comes, adds the icon.
  if (!g_added && !g_saidMissing) {
    g_saidMissing = true;
    std::fprintf(stderr,
                 "window: no notification area to put the icon in (Shell_NotifyIcon failed); "
                 "it is added when the taskbar starts; until then end Solmira with Ctrl+C "
                 "in its console or the Task Manager\n");
  }
}

void showMenu(HWND window) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  AppendMenuW(menu, MF_STRING, kToggleCommand,
              g_shown.load() ? L"&Hide preview" : L"&Show preview");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, kQuitCommand, L"&Quit");
  SetMenuDefaultItem(menu, kToggleCommand, FALSE);
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground, the menu would not close when the user clicks elsewhere; the
  // message after it lets the next right-click open it again at once.
  SetForegroundWindow(window);
  const UINT chosen = static_cast<UINT>(TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, window, nullptr));
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen == kToggleCommand) g_toggle.store(true);
  if (chosen == kQuitCommand) g_quit.store(true);
}

LRESULT CALLBACK trayProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kIconMessage) {
    switch (LOWORD(lparam)) {
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        showMenu(window);
        break;
      case WM_LBUTTONDBLCLK:
        g_toggle.store(true);
        break;
      default:
        break;
    }
    return 0;
  }
  if (message == kTipChanged) {
    if (!g_added) return 0;
    NOTIFYICONDATAW data = iconData(window, NIF_TIP);
    Shell_NotifyIconW(NIM_MODIFY, &data);
    return 0;
  }
  if (message == kRemove) {
    // A menu still open is closed first; its loop ends, and then the thread's.
    EndMenu();
    if (g_added) {
      NOTIFYICONDATAW data = iconData(window, 0);
      Shell_NotifyIconW(NIM_DELETE, &data);
      g_added = false;
    }
    PostQuitMessage(0);
    return 0;
  }
  if (g_taskbarCreated != 0 && message == g_taskbarCreated) {
    addIcon(window);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

DWORD WINAPI trayThread(void*) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW type{};
  type.lpfnWndProc = trayProc;
  type.hInstance = instance;
  type.lpszClassName = kClassName;
  if (!RegisterClassW(&type) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    SetEvent(g.ready);
    return 1;
  }
  g_taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // The program's icon (the window's too) at the size of the notification area.
  g_icon = static_cast<HICON>(LoadImageW(instance, L"GLFW_ICON", IMAGE_ICON,
                                         GetSystemMetrics(SM_CXSMICON),
                                         GetSystemMetrics(SM_CYSMICON), 0));
  if (!g_icon) g_icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  // Top-level (a message-only window hears no broadcast), never shown.
  const HWND window = CreateWindowExW(0, kClassName, L"Solmira", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                      nullptr, instance, nullptr);
  g.window = window;
  SetEvent(g.ready);
  if (!window) return 1;
  addIcon(window);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  DestroyWindow(window);
  return 0;
}

std::wstring wide(const char* utf8) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (length <= 1) return std::wstring();
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, text.data(), length);
  text.resize(static_cast<std::size_t>(length - 1));
  return text;
}

}  // namespace

bool add() {
  if (g.handle) return true;
  g_toggle.store(false);
  g_quit.store(false);
  g_added = false;
  g_saidMissing = false;
  {
    std::lock_guard<std::mutex> lock(g_tipMutex);
    g_tip = L"Solmira";
  }
  g.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!g.ready) return false;
  g.handle = CreateThread(nullptr, 0, trayThread, nullptr, 0, nullptr);
  if (g.handle) WaitForSingleObject(g.ready, INFINITE);
  CloseHandle(g.ready);
  g.ready = nullptr;
  if (g.handle && !g.window) {
    WaitForSingleObject(g.handle, INFINITE);
    CloseHandle(g.handle);
    g.handle = nullptr;
  }
  return g.handle != nullptr;
}

void remove() {
  if (!g.handle) return;
  PostMessageW(g.window, kRemove, 0, 0);
  WaitForSingleObject(g.handle, 5000);
  CloseHandle(g.handle);
  g = Thread{};
  g_lastTip.clear();
}

void setTip(const char* text) {
  if (!g.handle || g_lastTip == text) return;
  g_lastTip = text;
  {
    std::lock_guard<std::mutex> lock(g_tipMutex);
    g_tip = wide(text);
  }
  PostMessageW(g.window, kTipChanged, 0, 0);
}

Choice poll(bool shown) {
  g_shown.store(shown);
  Choice choice;
  choice.toggle = g_toggle.exchange(false);
  choice.quit = g_quit.exchange(false);
  return choice;
}

}  // namespace platform::window::tray
