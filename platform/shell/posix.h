// Starts the external tool with posix_spawnp: found on PATH, no shell, arguments passed
// as they are, with only standard input (the null device), output and error open.
// One reaper thread, made at the first start, waits for every tool this shell started,
// so a long run leaves no zombies and a tool that never returns costs no thread. While
// more than kMaxRunning earlier starts still run, a new start is skipped with one line
// on stderr: a hung tool cannot fill the process table.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/shell/shell.h"

namespace platform {

class PosixShell final : public Shell {
 public:
  static constexpr std::size_t kMaxRunning = 8;

  PosixShell();
  ~PosixShell() override;
  PosixShell(const PosixShell&) = delete;
  PosixShell& operator=(const PosixShell&) = delete;

  void start(const char* file, std::span<const std::string> arguments) override;

  // The tools started that have not been reaped yet.
  std::size_t running();

 private:
  class Reaper;
  std::unique_ptr<Reaper> m_reaper;
};

}  // namespace platform
