#include "platform/shell/posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts this process's children that have ended but were not reaped.
int zombieChildren() {
  int zombies = 0;
  const std::string self = std::to_string(getpid());
  std::FILE* ps = popen(("ps -o stat= --ppid " + self).c_str(), "r");
  if (!ps) return -1;
  char line[64];
  while (std::fgets(line, sizeof line, ps))
    if (line[0] == 'Z') ++zombies;
  pclose(ps);
  return zombies;
}

TEST(PosixShellTest, StartsTheToolFromPathWithoutAShellAndReapsIt) {
  const std::string dir = testing::TempDir() + "shell_posix_test";
  mkdir(dir.c_str(), 0755);
  const std::string out = dir + "/args";
  for (int i = 0; i < 3; ++i) std::remove((out + std::to_string(i)).c_str());
  {
    std::ofstream tool(dir + "/fake-tool");
    // Each argument on its own line, so a split or a shell expansion would show; each run
    // into a file of its own (the first free one), since the runs go on side by side.
    tool << "#!/bin/sh\nset -C\nfor n in 0 1 2; do\n"
         << "  { for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out
         << "'$n; } 2>/dev/null && exit 0\ndone\n";
  }
  chmod((dir + "/fake-tool").c_str(), 0755);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir + ":" + oldPath).c_str(), 1);

  platform::PosixShell shell;
  const std::string args[] = {"SetBrightness", "$HOME;touch x *"};
  for (int i = 0; i < 3; ++i) shell.start("fake-tool", args);
  shell.start("no-such-tool-anywhere", args);  // not reported, costs nothing

  const std::string expected = "SetBrightness\n$HOME;touch x *\n";
  auto all = [&] {
    return readAll(out + "0") + "|" + readAll(out + "1") + "|" + readAll(out + "2");
  };
  const std::string expectedAll = expected + "|" + expected + "|" + expected;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (all() != expectedAll && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(all(), expectedAll);

  int zombies = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    zombies = zombieChildren();
    if (zombies == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(zombies, 0);
  setenv("PATH", oldPath.c_str(), 1);
}

// A tool that is there but cannot be started is reported with the system's reason; one
// that is not installed is not reported at all.
TEST(PosixShellTest, ReportsAToolThatCannotBeStartedButNotAMissingOne) {
  const std::string dir = testing::TempDir() + "shell_posix_unstartable";
  mkdir(dir.c_str(), 0755);
  {
    std::ofstream tool(dir + "/broken-tool");
    tool << "\x7f"
            "ELF not really a program\n";
  }
  chmod((dir + "/broken-tool").c_str(), 0755);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir + ":" + oldPath).c_str(), 1);

  platform::PosixShell shell;
  const std::string args[] = {"SetBrightness", "50"};
  testing::internal::CaptureStderr();
  shell.start("no-such-tool-anywhere", args);
  shell.start("broken-tool", args);
  const std::string errors = testing::internal::GetCapturedStderr();
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(errors, "shell: posix_spawnp broken-tool: Exec format error\n");
}

}  // namespace
