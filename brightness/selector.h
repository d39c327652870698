// The pure rules of a brightness request: clamping, the selector match and the scaling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brightness {

// The selector that picks every monitor and starts the external tool.
inline constexpr const char* kAllMonitors = "-1";

// Clamps a requested percentage to 0..100.
int clampPercent(int percent);

// The description in the program's 8-bit text (UTF-8 on Windows, the locale's multibyte
// text elsewhere), read up to its first NUL but never past `length` characters. A
// character with no 8-bit form becomes '?', and `exact`, when given, is set to false.
std::string narrowDescription(const wchar_t* description, std::size_t length,
                              bool* exact = nullptr);

// True when `name` names the physical monitor at running index `index` with the (already
// narrowed) description: the index as "%i", or the description, each compared exactly and
// case-sensitively. A description that lost characters in the narrowing (`exact` false) is
// never named by its text: its '?' could stand for anything.
bool namesMonitor(std::string_view name, int index, const std::string& description,
                  bool exact = true);

// True when `selector` picks the physical monitor at running index `index` with the
// (already narrowed) description: "-1", or a name as namesMonitor takes it.
bool selectorPicks(const char* selector, int index, const std::string& description,
                   bool exact = true);

// True when the selector addresses every monitor (and the external tool).
bool selectsAll(const char* selector);

// maximum × percent / 100, truncating, without overflowing for any maximum.
std::int32_t scaleBrightness(std::int32_t maximum, int percent);

}  // namespace brightness
