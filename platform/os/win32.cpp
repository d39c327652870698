/*
 * Turns a Windows error code into UTF-8 text: the system's UTF-16 message is fetched, converted
 * and trimmed, with the code in hex as the fallback.
 */
#include "platform/os/win32.h"

#include <cstdio>

namespace platform::os {

std::string win32Message(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (length > 0 && text) {
    // The first call only measures. With an explicit length, neither call counts or writes a
    // terminating null, so the string's size is exact.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                          nullptr, nullptr);
    if (bytes > 0) {
      out.resize(static_cast<std::size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), bytes, nullptr,
                          nullptr);
    }
  }
  if (text) LocalFree(text);
  // The system's texts end in ".\r\n" or ". " and the like.
  while (!out.empty() &&
         (out.back() == '\r' || out.back() == '\n' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  // Also reached when trimming left nothing; code 10 would give "error 0x0000000A".
  if (out.empty()) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "error 0x%08lX", code);
    out = buffer;
  }
  return out;
}

}  // namespace platform::os
