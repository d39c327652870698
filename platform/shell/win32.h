// Starts the external tool with ShellExecuteA and the verb "open": the shell finds a bare
// name the way Explorer's Run box does (the program's folder, the current folder, the
// system folders, PATH, the registered App Paths) and returns without waiting.
#pragma once

#include "platform/shell/shell.h"

namespace platform {

class Win32Shell final : public Shell {
 public:
  void start(const char* file, std::span<const std::string> arguments) override;
};

}  // namespace platform
