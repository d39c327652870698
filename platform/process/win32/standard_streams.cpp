#include "platform/process/standard_streams.h"

#include <windows.h>

#include <cstdio>

namespace platform {
namespace {

// Whether the console was opened for this process alone, decided before anything else
// runs: a console the user typed the command in lists the shell's process too.
bool g_ownConsole = false;

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

}  // namespace

// A write to a pipe whose reader went away fails on Windows without a signal; the
// standard streams are left as the runtime set them up.
void prepareStandardStreams() {
  DWORD processes[2];
  g_ownConsole = GetConsoleProcessList(processes, 2) == 1;
}

void holdOwnConsole() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (!g_ownConsole || !isConsole(input) || !isConsole(error)) return;
  std::fflush(stdout);
  std::fflush(stderr);
  static const wchar_t kPrompt[] = L"Press a key to close this window";
  DWORD written = 0;
  WriteConsoleW(error, kPrompt, static_cast<DWORD>(sizeof kPrompt / sizeof *kPrompt - 1), &written,
                nullptr);
  // Keys pressed before the prompt showed do not count.
  FlushConsoleInputBuffer(input);
  for (;;) {
    INPUT_RECORD record;
    DWORD read = 0;
    if (!ReadConsoleInputW(input, &record, 1, &read) || read == 0) return;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

void flushStandardOutput() { std::fflush(stdout); }

}  // namespace platform
