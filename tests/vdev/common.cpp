/*
 * Gives the device models a monotonic clock, a scoped lock on a State that several processes can
 * share, and an append-only journal. initLock must have run on a State before the first Locked on
 * it, and journal does nothing until setJournal has opened a file.
 */
#include "tests/vdev/common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace vdev {

namespace {
int g_journal = -1;
}

std::int64_t nowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Locked::Locked(State& state) : m_state(state) {
  // EOWNERDEAD still hands over the lock, but unlocking it without marking it consistent would
  // make the mutex unusable for good.
  if (::pthread_mutex_lock(&m_state.lock) == EOWNERDEAD) ::pthread_mutex_consistent(&m_state.lock);
}

Locked::~Locked() { ::pthread_mutex_unlock(&m_state.lock); }

void initLock(State& state) {
  pthread_mutexattr_t attributes;
  ::pthread_mutexattr_init(&attributes);
  ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutex_init(&state.lock, &attributes);
  ::pthread_mutexattr_destroy(&attributes);
}

void setJournal(const char* path) {
  if (!path || !*path) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Kept out of the low numbers, which a program started with a standard descriptor
  // closed expects the next open to take.
  g_journal = ::fcntl(fd, F_DUPFD_CLOEXEC, 200);
  ::close(fd);
}

void journal(std::string_view line) {
  if (g_journal < 0) return;
  std::string text(line);
  text += '\n';
  // An interrupted write is repeated; after another failure the line is dropped.
  while (::write(g_journal, text.data(), text.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace vdev
