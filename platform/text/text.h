// The program's text at its edges: the command line, descriptions the system gives as
// wide text, and lines written to standard output and standard error. Inside, text is
// 8-bit: UTF-8 on Windows, the locale's multibyte text elsewhere. One backend per OS.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// The command-line arguments after the program name, each converted once into the
// program's text. On Windows they are read from the wide command line, so that text typed
// in any code page arrives as typed; elsewhere they are argv as given.
std::vector<std::string> arguments(int argc, char** argv);

struct Narrowed {
  std::string text;  // what is printed
  bool exact;        // every character converted; false when one became '?'
};

// Wide text read up to its first NUL, never past `length` characters, in the program's
// text. A character that has no form there becomes '?' and the result is not exact.
Narrowed narrow(const wchar_t* text, std::size_t length);

// Writes the program's text to standard output or standard error as it stands. A
// Windows console gets it as UTF-16 (WriteConsoleW), so every character shows whatever
// the console's code page; files and pipes get the bytes, UTF-8 on Windows.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

}  // namespace platform::text
