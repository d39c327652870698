// Starts the external tool with ShellExecuteA and the verb "open", which returns without
// waiting. A bare name is first found as a program file: in the program's own folder, then
// on PATH, with the extensions of PATHEXT; never a folder, never the current folder. With
// none found nothing is started, and one line on stderr says so, once a run.
#pragma once

#include "platform/shell/shell.h"

namespace platform {

class Win32Shell final : public Shell {
 public:
  void start(const char* file, std::span<const std::string> arguments) override;
};

}  // namespace platform
