// The program's files on Windows: the known folders from %APPDATA% and %LOCALAPPDATA%,
// paths in UTF-8 turned into UTF-16 for the wide file calls, bounded reads of disk files,
// MoveFileExW to replace.
#include "platform/os/win32.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/files/files.h"

namespace platform::files {
namespace {

// Converts UTF-8 to UTF-16 in two calls: the first, with no output buffer, returns the length
// needed, the second fills a string of that size. The length is passed explicitly, so no
// terminator is counted. Empty text returns early because MultiByteToWideChar rejects a length of
// 0.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text) {
  // The length of -1 makes the system count up to and including the terminating NUL, so n is 1 for
  // empty text and 0 for a failed conversion; both give an empty string.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::string> variable(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  // A variable set to nothing counts as not set, so callers fall through to their next choice.
  if (!value || !*value) return std::nullopt;
  return narrow(value);
}

// Uses the largest unit that divides the size exactly, never rounding: 65536 gives "64 KB", while
// 1536 leaves a remainder of 512 and gives "1536 bytes".
std::string sizeText(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KB";
  return std::to_string(bytes) + " bytes";
}

// Makes `folder` and every missing parent.
bool makeFolders(const std::string& folder, std::string& error) {
  // Runs one past the last character so that the whole folder is made too: "C:\Users\me" yields
  // "C:", which is skipped, then "C:\Users" and "C:\Users\me". Starting at 1 keeps a leading
  // separator from yielding an empty part.
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '\\' && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (part.size() <= 3 && part.find(':') != std::string::npos) continue;  // a drive
    if (!CreateDirectoryW(wide(part).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      error = part + ": " + os::win32Message(GetLastError());
      return false;
    }
  }
  return true;
}

}  // namespace

// The path in SOLMIRA_CONFIG wins and is returned as given; `named` tells the caller which case it
// got, and is set even when there is no path at all.
std::optional<std::string> settingsPath(bool& named) {
  const auto given = variable(L"SOLMIRA_CONFIG");
  named = given.has_value();
  if (named) return given;
  const auto base = variable(L"APPDATA");
  if (!base) return std::nullopt;
  return *base + "\\Solmira\\solmira.toml";
}

std::optional<std::string> statePath(const char* name) {
  const auto base = variable(L"LOCALAPPDATA");
  if (!base) return std::nullopt;
  return *base + "\\Solmira\\" + name;
}

Read readFile(const std::string& path, std::string& text, std::string& error, std::size_t limit) {
  text.clear();
  // Sharing for reading only makes the open fail while another process has the file open for
  // writing.
  const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // A file or folder that isn't there is an outcome of its own, and leaves `error` untouched.
    const DWORD why = GetLastError();
    if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) return Read::missing;
    error = os::win32Message(why);
    return Read::failed;
  }
  // A pipe or a device (NUL, CON, COM1) is no file of this program's, and may never end.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    error = "not a regular file";
    return Read::failed;
  }
  LARGE_INTEGER size{};
  const bool sized = GetFileSizeEx(file, &size) != 0;
  // A file already too big by its reported size is refused before a byte is read.
  bool tooLarge = sized && static_cast<unsigned long long>(size.QuadPart) >= limit;
  char buffer[4096];
  DWORD n = 0;
  bool ok = sized;
  // The error code is saved here and in the loop because CloseHandle, called before the message is
  // made, may replace it.
  DWORD why = sized ? 0 : GetLastError();
  while (ok && !tooLarge) {
    ok = ReadFile(file, buffer, sizeof buffer, &n, nullptr) != 0;
    if (!ok) why = GetLastError();
    // A successful read of 0 bytes is the end of the file, and leaves `ok` true.
    if (!ok || n == 0) break;
    // A file that grows while it is read is held to the same bound.
    tooLarge = text.size() + n >= limit;
    if (!tooLarge) text.append(buffer, n);
  }
  CloseHandle(file);
  if (tooLarge) {
    text.clear();
    error = "larger than " + sizeText(limit);
    return Read::failed;
  }
  if (!ok) {
    text.clear();
    error = os::win32Message(why);
    return Read::failed;
  }
  return Read::ok;
}

// A file that is already gone counts as removed, so calling this twice succeeds both times.
bool removeFile(const std::string& path, std::string& error) {
  if (DeleteFileW(wide(path).c_str())) return true;
  const DWORD why = GetLastError();
  if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) return true;
  error = os::win32Message(why);
  return false;
}

bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  const auto slash = path.find_last_of("\\/");
  if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash), error))
    return false;
  // The temporary file sits beside its target, hence on the same volume, where MoveFileExW can
  // rename it; without MOVEFILE_COPY_ALLOWED a move between volumes would fail.
  const std::wstring temporary = wide(path + ".new");
  const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = path + ".new: " + os::win32Message(GetLastError());
    return false;
  }
  DWORD written = 0;
  // The text is flushed to disk before the rename, so the new name never replaces the old content
  // ahead of its data.
  bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
            written == text.size() && FlushFileBuffers(file);
  DWORD why = ok ? 0 : GetLastError();
  CloseHandle(file);
  if (ok && !MoveFileExW(temporary.c_str(), wide(path).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    why = GetLastError();
  }
  // Whatever step failed, the target has not been replaced; only the temporary file has to go.
  if (!ok) {
    error = path + ": " + os::win32Message(why);
    DeleteFileW(temporary.c_str());
  }
  return ok;
}

}  // namespace platform::files
