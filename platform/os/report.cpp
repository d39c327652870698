#include "platform/os/report.h"

#include <cstdio>
#include <cstring>

#include "platform/text/text.h"

namespace platform::os {

namespace {

// strerror_r comes in two kinds: the XSI one fills the buffer and returns 0, the GNU one
// returns the text, which may or may not be in the buffer.
[[maybe_unused]] const char* strerrorResult(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerrorResult(const char* text, const char*) { return text; }

}  // namespace

void reportFailure(const char* prefix, const std::string& what, const std::string& reason) {
  std::string line;
  line.reserve(std::strlen(prefix) + what.size() + reason.size() + 5);
  line.append(prefix).append(": ").append(what).append(": ").append(reason).push_back('\n');
  platform::text::writeErr(line);
  // The Windows C runtime buffers stderr when it is a pipe or a file; the line is wanted now.
  std::fflush(stderr);
}

std::string errnoText(int error) {
  char buffer[256] = {};
#ifdef _WIN32
  const char* text = strerror_s(buffer, sizeof buffer, error) == 0 ? buffer : nullptr;
#else
  const char* text = strerrorResult(strerror_r(error, buffer, sizeof buffer), buffer);
#endif
  if (!text || !*text) return "error " + std::to_string(error);
  return text;
}

}  // namespace platform::os
