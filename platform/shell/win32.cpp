#include "platform/shell/win32.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include "platform/os/report.h"
#include "platform/os/win32.h"
#include "platform/shell/argument_quoting.h"

namespace platform {

void Win32Shell::start(const char* file, std::span<const std::string> arguments) {
  const std::string parameters = joinArguments(arguments);
  // The shell may hand the start to an extension, which needs COM on this thread. A
  // thread that already has COM in another mode keeps it.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteA(nullptr, "open", file, parameters.c_str(), nullptr, SW_SHOWDEFAULT));
  // A value of 32 or less is a failure. A tool that is not installed is not reported; one
  // that is there but cannot be started is, with the system's reason.
  const DWORD error = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (result <= 32 && result != SE_ERR_FNF && result != SE_ERR_PNF)
    os::reportFailure("shell", std::string("ShellExecuteA ") + file, os::win32Message(error));
}

}  // namespace platform
