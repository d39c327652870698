// Starts the external tool with posix_spawnp: found on PATH, no shell, arguments passed
// as they are. Each child is reaped as soon as it ends, so a long run leaves no zombies.
#pragma once

#include "platform/shell/shell.h"

namespace platform {

class PosixShell final : public Shell {
 public:
  void start(const char* file, std::span<const std::string> arguments) override;
};

}  // namespace platform
