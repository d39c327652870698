#include "platform/shell/posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/os/fd.h"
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

// A descriptor that becomes readable when the process ends (Linux 5.3 on); -1 where the
// kernel has none, and the reaper then looks every kPollMilliseconds.
int processFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec
#else
  (void)pid;
  return -1;
#endif
}

constexpr int kPollMilliseconds = 100;

}  // namespace

class PosixShell::Reaper {
 public:
  ~Reaper() {
    if (!m_threadStarted) return;
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    wake();
    pthread_join(m_thread, nullptr);
  }

  // Reaps what has ended; the number still running.
  std::size_t running() {
    std::lock_guard lock(m_mutex);
    reapEnded();
    return m_children.size();
  }

  void add(pid_t pid) {
    {
      std::lock_guard lock(m_mutex);
      m_children.push_back({pid, os::Fd(processFd(pid))});
    }
    startThread();
    wake();
  }

 private:
  struct Child {
    pid_t pid;
    os::Fd ended;  // readable once it has ended; none without pidfd
  };

  // The thread is made at the first start; when that fails (the process limit, say) the
  // next start tries again, and until then each start reaps what has ended.
  void startThread() {
    if (m_threadStarted) return;
    if (!m_wake) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
      m_wakeRead.reset(fds[0]);
      m_wake.reset(fds[1]);
    }
    // The stop signals go to another thread, never to this one.
    sigset_t blocked, old;
    sigemptyset(&blocked);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    m_threadStarted = pthread_create(&m_thread, nullptr, &Reaper::run, this) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void wake() {
    if (!m_wake) return;
    const char byte = 0;
    // A full pipe already wakes the thread.
    [[maybe_unused]] const auto written = ::write(m_wake.get(), &byte, 1);
  }

  static void* run(void* self) {
    static_cast<Reaper*>(self)->loop();
    return nullptr;
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(m_mutex);
        reapEnded();
        if (m_stopping) return;
        fds.assign(1, pollfd{m_wakeRead.get(), POLLIN, 0});
        for (const Child& child : m_children) {
          if (child.ended)
            fds.push_back(pollfd{child.ended.get(), POLLIN, 0});
          else
            timeout = kPollMilliseconds;
        }
      }
      ::poll(fds.data(), fds.size(), timeout);
      char drain[64];
      while (::read(m_wakeRead.get(), drain, sizeof drain) > 0) {
      }
    }
  }

  // Called with the mutex held.
  void reapEnded() {
    for (auto it = m_children.begin(); it != m_children.end();) {
      const pid_t pid = it->pid;
      const pid_t done = os::retryOnEintr([pid] { return ::waitpid(pid, nullptr, WNOHANG); });
      // ECHILD: someone else reaped it; it is not running either way.
      if (done == pid || (done < 0 && errno == ECHILD))
        it = m_children.erase(it);
      else
        ++it;
    }
  }

  std::mutex m_mutex;
  std::vector<Child> m_children;
  bool m_stopping = false;
  os::Fd m_wakeRead;
  os::Fd m_wake;
  pthread_t m_thread{};
  bool m_threadStarted = false;  // used by the starting thread only
};

PosixShell::PosixShell() : m_reaper(std::make_unique<Reaper>()) {}

PosixShell::~PosixShell() = default;

std::size_t PosixShell::running() { return m_reaper->running(); }

void PosixShell::start(const char* file, std::span<const std::string> arguments) {
  if (!onPath(file)) return;
  if (const std::size_t still = m_reaper->running(); still > kMaxRunning) {
    os::reportFailure("shell", std::string(file) + " not started",
                      std::to_string(still) + " earlier starts still run");
    return;
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(file));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The tool gets no standard input of ours, keeps our output streams and nothing else
  // of ours; it starts with SIGPIPE as a program expects it, not ignored as here.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, file, &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // A tool that is not installed is not reported (above); one that is there but cannot be
  // started is.
  if (rc != 0) {
    os::reportFailure("shell", std::string("posix_spawnp ") + file, os::errnoText(rc));
    return;
  }
  m_reaper->add(pid);
}

}  // namespace platform
