#include "platform/shell_posix.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

void PosixShell::start(const char* file, std::span<const std::string> arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(file));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The tool gets no standard input of ours and keeps our output streams.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, file, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A missing tool is not reported: glibc reports it here, or the child exits with 127.
  if (rc != 0) return;

  // Reaped by a thread that sleeps in waitpid until the tool ends; it costs nothing
  // while it waits and never holds up the caller.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace platform
