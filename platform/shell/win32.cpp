#include "platform/shell/win32.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <string>

#include "platform/os/report.h"
#include "platform/os/win32.h"
#include "platform/shell/argument_quoting.h"

namespace platform {

namespace {

// A bare tool name is looked for first beside the program, as Windows looks for a program
// it starts (the shell's own search, which varies between versions, does not always look
// there): the full path of <program folder>\<name>.exe when that file exists, else the
// name as given, for the shell to find.
std::string besideTheProgram(const char* file) {
  const std::string name(file);
  if (name.empty() || name.find_first_of("\\/:.") != std::string::npos) return name;
  char module[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return name;
  std::string path(module, length);
  const std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return name;
  path.resize(slash + 1);
  path += name + ".exe";
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return name;
  return path;
}

// One start of the tool, on a thread of its own.
struct Start {
  std::string file;        // as found
  std::string parameters;  // joined and quoted
  INT_PTR result = 0;
  DWORD error = 0;
};

// The shell may hand the start to an extension, which needs a single-threaded apartment;
// the main thread is in the multithreaded one for DirectShow. So the call is made on a
// short-lived thread that enters an apartment of its own.
DWORD WINAPI startInApartment(void* data) {
  auto* start = static_cast<Start*>(data);
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  start->result = reinterpret_cast<INT_PTR>(ShellExecuteA(
      nullptr, "open", start->file.c_str(), start->parameters.c_str(), nullptr, SW_SHOWDEFAULT));
  start->error = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  return 0;
}

// The standard handles this process was given stay its own: a tool that runs on must not
// hold the reader of the program's output (or its input) open after the program ends.
void keepStandardHandles() {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = GetStdHandle(which);
    if (handle && handle != INVALID_HANDLE_VALUE)
      SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  }
}

}  // namespace

void Win32Shell::start(const char* file, std::span<const std::string> arguments) {
  static const bool kept = (keepStandardHandles(), true);
  (void)kept;
  Start start{besideTheProgram(file), joinArguments(arguments)};
  // The thread only makes the call, which returns without waiting for the tool; it is
  // waited for, so results are reported in order. Without a thread, the call is made here.
  if (HANDLE thread = CreateThread(nullptr, 0, startInApartment, &start, 0, nullptr)) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  } else {
    startInApartment(&start);
  }
  // A value of 32 or less is a failure. A tool that is not installed is not reported; one
  // that is there but cannot be started is, with the system's reason.
  if (start.result <= 32 && start.result != SE_ERR_FNF && start.result != SE_ERR_PNF)
    os::reportFailure("shell", std::string("ShellExecuteA ") + file, os::win32Message(start.error));
}

}  // namespace platform
