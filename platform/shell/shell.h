// Starting an external program without waiting for it and without reading from it.
#pragma once

#include <span>
#include <string>

namespace platform {

class Shell {
 public:
  virtual ~Shell() = default;

  // Starts `file` (found the way the platform finds a bare program name) with the
  // given arguments, each passed as one argument. One that cannot be started is reported
  // on stderr with the system's reason. A tool that is not installed is not reported on
  // POSIX; on Windows, where a double-clicked program has no other place to say it, it is,
  // once a run.
  virtual void start(const char* file, std::span<const std::string> arguments) = 0;
};

}  // namespace platform
