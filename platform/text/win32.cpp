// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <io.h>
// clang-format on

#include <cstdio>

#include "platform/text/text.h"

namespace platform::text {
namespace {

std::string utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

// Writes to the console behind `stream` in UTF-16; false when the stream is no console.
bool writeConsole(FILE* stream, std::string_view text) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
  if (text.empty()) return true;
  const int size = static_cast<int>(text.size());
  const int wide = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (wide <= 0) return false;
  std::wstring out(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), wide);
  // What the C runtime holds for the console goes first.
  std::fflush(stream);
  DWORD written = 0;
  for (std::size_t at = 0; at < out.size(); at += written) {
    if (!WriteConsoleW(handle, out.data() + at, static_cast<DWORD>(out.size() - at), &written,
                       nullptr) ||
        written == 0)
      break;
  }
  return true;
}

void write(FILE* stream, std::string_view text) {
  if (!writeConsole(stream, text)) std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (!wide) {
    // Without the wide command line, the runtime's split in the ANSI code page.
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
    return out;
  }
  for (int i = 1; i < count; ++i) out.push_back(utf8(wide[i], lstrlenW(wide[i])));
  LocalFree(wide);
  return out;
}

Narrowed narrow(const wchar_t* text, std::size_t length) {
  std::size_t end = 0;
  while (end < length && text[end] != L'\0') ++end;
  Narrowed out{{}, true};
  // A lone surrogate has no UTF-8 form: it becomes '?', and the text is not exact.
  for (std::size_t i = 0; i < end; ++i) {
    const wchar_t c = text[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
    if (high && i + 1 < end && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.text += utf8(text + i, 2);
      ++i;
    } else if (high || low) {
      out.text.push_back('?');
      out.exact = false;
    } else {
      out.text += utf8(text + i, 1);
    }
  }
  return out;
}

void writeOut(std::string_view text) { write(stdout, text); }

void writeErr(std::string_view text) { write(stderr, text); }

}  // namespace platform::text
