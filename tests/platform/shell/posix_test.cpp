#include "platform/shell/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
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

// Puts a tool named `name` with the given shell script first on PATH; restores PATH when
// destroyed.
class ToolOnPath {
 public:
  ToolOnPath(const std::string& name, const std::string& script)
      : m_dir(testing::TempDir() + "shell_posix_" + name),
        m_oldPath(std::getenv("PATH") ? std::getenv("PATH") : "") {
    mkdir(m_dir.c_str(), 0755);
    {
      std::ofstream tool(m_dir + "/" + name);
      tool << "#!/bin/sh\n" << script;
    }
    chmod((m_dir + "/" + name).c_str(), 0755);
    setenv("PATH", (m_dir + ":" + m_oldPath).c_str(), 1);
  }
  ~ToolOnPath() { setenv("PATH", m_oldPath.c_str(), 1); }
  const std::string& dir() const { return m_dir; }

 private:
  std::string m_dir;
  std::string m_oldPath;
};

template <typename Condition>
bool waitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A descriptor the caller left inheritable does not reach the tool, nor does the
// caller's ignored SIGPIPE.
TEST(PosixShellTest, TheToolGetsOnlyTheStandardDescriptorsAndSigpipeAsUsual) {
  const std::string log = testing::TempDir() + "shell_posix_fds.txt";
  std::remove(log.c_str());
  // `ls` itself lists through a descriptor of its own, the lowest free one; with only 0-2
  // open that is 3, and nothing else is there.
  ToolOnPath tool("fd-tool", "grep SigIgn /proc/$$/status > '" + log +
                                 ".tmp'; exec ls /proc/self/fd >> '" + log + ".tmp'\n");
  const int inherited = open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inherited, 3);
  signal(SIGPIPE, SIG_IGN);
  {
    platform::PosixShell shell;
    const std::string args[] = {"x"};
    shell.start("fd-tool", args);
    ASSERT_TRUE(waitFor([&] { return shell.running() == 0; }));
  }
  signal(SIGPIPE, SIG_DFL);
  close(inherited);
  const std::string text = readAll(log + ".tmp");
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  // SigIgn is a hexadecimal mask; SIGPIPE (13) is bit 12.
  const unsigned long ignored = std::stoul(text.substr(text.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u) << text;
  EXPECT_EQ(text.substr(newline + 1), "0\n1\n2\n3\n");
}

// A tool that never returns: while more than kMaxRunning earlier starts still run, a start
// is skipped with one line each; once they end, the tool is started again. No thread per
// start: the process's thread count does not grow.
TEST(PosixShellTest, AHungToolIsStartedAtMostNineTimesAtOnce) {
  const std::string release = testing::TempDir() + "shell_posix_release";
  std::remove(release.c_str());
  ToolOnPath tool("hung-tool", "while [ ! -e '" + release + "' ]; do sleep 0.05; done\n");
  auto threadCount = [] {
    const std::string status = readAll("/proc/self/status");
    return std::stoi(status.substr(status.find("Threads:") + 8));
  };
  platform::PosixShell shell;
  const std::string args[] = {"SetBrightness", "1"};
  shell.start("hung-tool", args);
  const int threads = threadCount();  // the reaper's included
  testing::internal::CaptureStderr();
  for (int i = 0; i < 11; ++i) shell.start("hung-tool", args);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(shell.running(), platform::PosixShell::kMaxRunning + 1);
  EXPECT_EQ(threadCount(), threads);
  std::string skipped;
  for (int i = 0; i < 3; ++i)
    skipped += "shell: hung-tool not started: 9 earlier starts still run\n";
  EXPECT_EQ(errors, skipped);

  std::ofstream(release.c_str()).put('x');
  EXPECT_TRUE(waitFor([&] { return shell.running() == 0; }));
  EXPECT_EQ(zombieChildren(), 0);
  std::remove(release.c_str());
  testing::internal::CaptureStderr();
  shell.start("hung-tool", args);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(shell.running(), 1u);
  std::ofstream(release.c_str()).put('x');
  EXPECT_TRUE(waitFor([&] { return shell.running() == 0; }));
}

}  // namespace
