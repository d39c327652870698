/*
 * Decides which monitors a request means and what device value a percentage becomes. Descriptions
 * are narrowed first, and the exact flag that comes with them must travel on to the match, which
 * relies on it.
 */
#include "brightness/selector.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/text/text.h"

namespace brightness {

int clampPercent(int percent) {
  if (percent > 100) return 100;
  if (percent < 0) return 0;
  return percent;
}

std::string narrowDescription(const wchar_t* description, std::size_t length, bool* exact) {
  platform::text::Narrowed narrowed = platform::text::narrow(description, length);
  if (exact) *exact = narrowed.exact;
  return std::move(narrowed.text);
}

bool selectsAll(const char* selector) { return std::strcmp(selector, kAllMonitors) == 0; }

bool namesMonitor(std::string_view name, int index, const std::string& description, bool exact) {
  char number[16];
  std::snprintf(number, sizeof number, "%i", index);
  // The index comes first, so a monitor with an inexact description can still be named. "01" does
  // not name monitor 1.
  if (name == number) return true;
  return exact && description == name;
}

bool selectorPicks(const char* selector, int index, const std::string& description, bool exact) {
  return selectsAll(selector) || namesMonitor(selector, index, description, exact);
}

std::int32_t scaleBrightness(std::int32_t maximum, int percent) {
  // Multiplied in 64 bits, then cut: 255 at 50 gives 127.
  return static_cast<std::int32_t>(static_cast<std::int64_t>(maximum) * percent / 100);
}

}  // namespace brightness
