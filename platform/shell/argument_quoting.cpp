#include "platform/shell/argument_quoting.h"

namespace platform {
namespace {

void appendQuoted(std::string& out, const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += argument;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count double before a quote, which itself needs one more.
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote, backslashes count double too.
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string joinArguments(std::span<const std::string> arguments) {
  std::string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out += ' ';
    appendQuoted(out, arguments[i]);
  }
  return out;
}

}  // namespace platform
