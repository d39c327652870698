/*
 * Picks the program's mode from the argument count, then from the single word. For a percentage
 * choose() asks holdsNumber() before readNumber(), since readNumber() gives 0 for "0" and "abc"
 * alike. Both step over the same white space and one sign, so they agree on where digits start.
 */
#include "app/cmdline.h"

#include <cstring>
#include <limits>

namespace cmdline {

namespace {

// The white space that isspace() knows in the C locale.
const char* skipSpace(const char* p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  return p;
}

}  // namespace

bool holdsNumber(const char* text) {
  if (!text) return false;
  const char* p = skipSpace(text);
  if (*p == '+' || *p == '-') ++p;
  return *p >= '0' && *p <= '9';
}

std::int32_t readNumber(const char* text) {
  if (!text) return 0;
  const char* p = skipSpace(text);
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::int64_t value = 0;
  constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Clamping on each digit at 2147483648 keeps value * 10 far inside 64 bits however long the
    // text is. One past the maximum lets "-2147483648" come out exact; a positive value drops to
    // 2147483647 below.
    if (value > limit) value = limit;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max())
    value = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

Choice choose(int argc, const char* const* argv) {
  if (argc == 3) {
    if (!holdsNumber(argv[2])) return {Mode::badPercent, 0, argv[1], 0, argv[2]};
    return {Mode::oneShot, 0, argv[1], readNumber(argv[2])};
  }
  if (argc == 2) {
    const char* word = argv[1];
    const auto is = [word](const char* a, const char* b) {
      return std::strcmp(word, a) == 0 || std::strcmp(word, b) == 0;
    };
    if (is("--help", "-h")) return {Mode::help, 0, nullptr, 0};
    if (is("--version", "-V")) return {Mode::version, 0, nullptr, 0};
    if (is("--list", "-l")) return {Mode::list, 0, nullptr, 0};
    return {Mode::sensor, readNumber(word), nullptr, 0};
  }
  // No argument, or three and more, ends here.
  return {Mode::sensor, 0, nullptr, 0};
}

}  // namespace cmdline
