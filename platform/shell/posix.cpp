#include "platform/shell/posix.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/os/report.h"
#include "platform/os/retry.h"

extern char** environ;

namespace platform {
namespace {

// True when `file` names an executable on PATH (or, with a slash, itself is one). Checked
// first so that a missing tool costs a few stat calls, not a process.
bool onPath(const char* file) {
  if (std::strchr(file, '/')) return access(file, X_OK) == 0;
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string candidate;
  for (const char* p = path;; ++p) {
    const char* end = std::strchr(p, ':');
    const std::size_t length = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    candidate.assign(p, length);
    if (candidate.empty()) candidate = ".";
    candidate += '/';
    candidate += file;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    if (!end) return false;
    p = end;
  }
}

}  // namespace

void PosixShell::start(const char* file, std::span<const std::string> arguments) {
  if (!onPath(file)) return;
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
  // A tool that is not installed is not reported (above); one that is there but cannot be
  // started is.
  if (rc != 0) {
    os::reportFailure("shell", std::string("posix_spawnp ") + file, os::errnoText(rc));
    return;
  }

  // Reaped by a thread that sleeps in waitpid until the tool ends; it costs nothing
  // while it waits and never holds up the caller.
  std::thread([pid] { os::retryOnEintr([pid] { return waitpid(pid, nullptr, 0); }); }).detach();
}

}  // namespace platform
