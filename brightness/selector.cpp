#include "brightness/selector.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace brightness {

int clampPercent(int percent) {
  if (percent > 100) return 100;
  if (percent < 0) return 0;
  return percent;
}

std::string narrowDescription(const wchar_t* description, std::size_t length) {
  std::string out;
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (std::size_t i = 0; i < length && description[i] != L'\0'; ++i) {
    const std::size_t n = std::wcrtomb(bytes, description[i], &state);
    if (n == static_cast<std::size_t>(-1)) {
      out.push_back('?');
      state = std::mbstate_t{};
    } else {
      out.append(bytes, n);
    }
  }
  return out;
}

bool selectsAll(const char* selector) { return std::strcmp(selector, "-1") == 0; }

bool selectorPicks(const char* selector, int index, const std::string& description) {
  if (selectsAll(selector)) return true;
  char number[16];
  std::snprintf(number, sizeof number, "%i", index);
  if (std::strcmp(selector, number) == 0) return true;
  return description == selector;
}

std::int32_t scaleBrightness(std::int32_t maximum, int percent) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(maximum) * percent / 100);
}

}  // namespace brightness
