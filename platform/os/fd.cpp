/*
 * Move-only owners of a descriptor and of a directory stream. A move leaves the source with -1 or
 * null, the values the closing code tests for, so ownership passes on and the handle is closed
 * once, by its last owner.
 */
#include "platform/os/fd.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform::os {

Fd::Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_closer(other.m_closer) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before m_closer is replaced, so it goes to the closer it came
    // with.
    reset();
    m_fd = std::exchange(other.m_fd, -1);
    m_closer = other.m_closer;
  }
  return *this;
}

int Fd::release() { return std::exchange(m_fd, -1); }

void Fd::reset(int fd) {
  // Resetting to the descriptor already held closes nothing.
  const int old = std::exchange(m_fd, fd);
  // No retry on EINTR: on Linux the descriptor is closed even then.
  if (old >= 0 && old != fd) (m_closer ? m_closer : ::close)(old);
}

Dir::Dir(const char* path) : m_dir(::opendir(path)) {}

Dir::Dir(Dir&& other) noexcept : m_dir(std::exchange(other.m_dir, nullptr)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (m_dir) ::closedir(m_dir);
    m_dir = std::exchange(other.m_dir, nullptr);
  }
  return *this;
}

Dir::~Dir() {
  if (m_dir) ::closedir(m_dir);
}

int Dir::fd() const { return m_dir ? ::dirfd(m_dir) : -1; }

bool Dir::next(std::string& name) {
  if (!m_dir) return false;
  while (const dirent* entry = ::readdir(m_dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    name = entry->d_name;
    return true;
  }
  return false;
}

// Shares its position with next(): a walk under way is rewound and left at the end.
std::vector<std::string> Dir::names() {
  std::vector<std::string> out;
  if (!m_dir) return out;
  ::rewinddir(m_dir);
  for (std::string name; next(name);) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform::os
