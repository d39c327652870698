// The command line: the mode chosen by the argument count, and numbers read from text.
#pragma once

#include <cstdint>

namespace cmdline {

// Reads a decimal integer the way atoi does (leading white space, one optional sign,
// digits up to the first non-digit, 0 when there is no number) but saturates at the
// 32-bit limits instead of overflowing.
std::int32_t readNumber(const char* text);

// True when readNumber finds a digit to read: after the white space and the sign comes a
// digit. "75%", " 50", "+5" and "-3" hold one; "abc", "", "-", "+" and "%" do not.
bool holdsNumber(const char* text);

// badPercent: a one-shot percentage that holds no number; the program refuses it.
enum class Mode { oneShot, sensor, help, version, list, badPercent };

struct Choice {
  Mode mode;
  int device;                  // sensor mode
  const char* selector;        // one-shot mode
  int percent;                 // one-shot mode
  const char* text = nullptr;  // badPercent: the percentage as given
};

// Two arguments after the program name give one-shot mode (badPercent when the second
// holds no number); any other count gives sensor mode, on the device named by a single
// argument, else on device 0. A single argument that is exactly "--help" or "-h", "--version" or
// "-V", "--list" or "-l" asks for the help, the version or the list of monitors instead; any other
// text keeps its meaning ("-1" and
// "-hx" are device numbers, "-h 50" a selector and a percentage).
Choice choose(int argc, const char* const* argv);

}  // namespace cmdline
