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

}  // namespace

void Win32Shell::start(const char* file, std::span<const std::string> arguments) {
  const std::string parameters = joinArguments(arguments);
  const std::string found = besideTheProgram(file);
  // The shell may hand the start to an extension, which needs COM on this thread. A
  // thread that already has COM in another mode keeps it.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteA(nullptr, "open", found.c_str(), parameters.c_str(), nullptr, SW_SHOWDEFAULT));
  // A value of 32 or less is a failure. A tool that is not installed is not reported; one
  // that is there but cannot be started is, with the system's reason.
  const DWORD error = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (result <= 32 && result != SE_ERR_FNF && result != SE_ERR_PNF)
    os::reportFailure("shell", std::string("ShellExecuteA ") + file, os::win32Message(error));
}

}  // namespace platform
