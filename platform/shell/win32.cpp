#include "platform/shell/win32.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include "platform/shell/argument_quoting.h"

namespace platform {

void Win32Shell::start(const char* file, std::span<const std::string> arguments) {
  const std::string parameters = joinArguments(arguments);
  // The shell may hand the start to an extension, which needs COM on this thread. A
  // thread that already has COM in another mode keeps it.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ShellExecuteA(nullptr, "open", file, parameters.c_str(), nullptr, SW_SHOWDEFAULT);
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace platform
