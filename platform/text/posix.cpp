/*
 * Backs the text functions with the C library: wide characters are converted by wcrtomb under the
 * current locale, and bytes go to stdio unchanged.
 */
#include <climits>
#include <cstdio>
#include <cwchar>

#include "platform/text/text.h"

namespace platform::text {

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
  // A null entry becomes an empty string, so the arguments after it keep their positions.
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

Narrowed narrow(const wchar_t* text, std::size_t length) {
  Narrowed out{{}, true};
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (std::size_t i = 0; i < length && text[i] != L'\0'; ++i) {
    const std::size_t n = std::wcrtomb(bytes, text[i], &state);
    if (n == static_cast<std::size_t>(-1)) {
      out.text.push_back('?');
      out.exact = false;
      // A failed conversion leaves the shift state unspecified, so the next character starts from
      // the initial one.
      state = std::mbstate_t{};
    } else {
      out.text.append(bytes, n);
    }
  }
  return out;
}

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void writeErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace platform::text
