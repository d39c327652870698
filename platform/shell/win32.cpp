#include "platform/shell/win32.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/report.h"
#include "platform/os/win32.h"
#include "platform/shell/argument_quoting.h"

namespace platform {

namespace {

bool isFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The extensions a program's name may lack, from PATHEXT, as the command prompt takes them.
std::vector<std::string> programExtensions() {
  const char* value = std::getenv("PATHEXT");
  std::string list = value && *value ? value : ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(';', at), list.size());
    if (end > at) out.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The file that starts `name` in `folder` (empty for the name as given): the name itself
// when it has an extension, else the name with the first extension of PATHEXT that gives
// a file. A folder of that name is no program. Empty when there is none.
std::string programIn(const std::string& folder, const std::string& name) {
  std::string base = folder;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  base += name;
  const std::size_t slash = name.find_last_of("\\/:");
  if (name.find('.', slash == std::string::npos ? 0 : slash) != std::string::npos)
    return isFile(base) ? base : std::string();
  for (const std::string& extension : programExtensions())
    if (isFile(base + extension)) return base + extension;
  return {};
}

// The program's own file.
std::string programPath() {
  char module[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::string(module, length);
}

// The tool's program file: a bare name is looked for in the program's own folder, then in
// each folder of PATH, always as a file. The shell given the bare name would find a folder
// of that name first (in the current folder, say) and open it in Explorer; the current
// folder is not searched, so a file put wherever the user happens to be is not started.
// A name with a folder in it is taken as it is. Empty when there is no such file.
std::string findProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find_first_of("\\/:") != std::string::npos) return programIn({}, name);
  const std::string self = programPath();
  const std::size_t slash = self.find_last_of("\\/");
  if (slash != std::string::npos) {
    const std::string found = programIn(self.substr(0, slash), name);
    if (!found.empty()) return found;
  }
  const char* value = std::getenv("PATH");
  const std::string path = value ? value : "";
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find(';', at), path.size());
    std::string folder = path.substr(at, end - at);
    // A folder of PATH may be quoted, for the semicolons in it.
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
      folder = folder.substr(1, folder.size() - 2);
    if (!folder.empty()) {
      const std::string found = programIn(folder, name);
      if (!found.empty()) return found;
    }
    at = end + 1;
  }
  return {};
}

// The program's own file name, for the line that says where the tool was looked for.
std::string programName() {
  const std::string self = programPath();
  const std::size_t slash = self.find_last_of("\\/");
  return slash == std::string::npos || slash + 1 >= self.size() ? std::string("solmira.exe")
                                                                : self.substr(slash + 1);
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
  Start start{findProgram(file), joinArguments(arguments)};
  if (start.file.empty()) {
    // Said once a run: sensor mode asks at every change of the brightness.
    static bool told = false;
    if (!told)
      os::reportFailure("shell", std::string(file) + " not started",
                        std::string("no program ") + file + " beside " + programName() +
                            " or in a folder on PATH; put " + file + ".exe there");
    told = true;
    return;
  }
  // The thread only makes the call, which returns without waiting for the tool; it is
  // waited for, so results are reported in order. Without a thread, the call is made here.
  if (HANDLE thread = CreateThread(nullptr, 0, startInApartment, &start, 0, nullptr)) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  } else {
    startInApartment(&start);
  }
  // A value of 32 or less is a failure: the file that was found could not be started.
  if (start.result <= 32)
    os::reportFailure("shell", std::string("ShellExecuteA ") + file, os::win32Message(start.error));
}

}  // namespace platform
