#pragma once

// Owners of a file descriptor and of an open directory (POSIX).

#include <dirent.h>

#include <string>
#include <vector>

namespace platform::os {

// Owns one file descriptor and closes it when destroyed or reset. The closer is ::close
// unless the descriptor came from a library that closes its own (libv4l2's v4l2_close).
class Fd {
 public:
  using Closer = int (*)(int);

  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(int fd, Closer closer) : m_fd(fd), m_closer(closer) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  // Gives up ownership: the descriptor stays open and this holds none.
  int release();
  // Closes the descriptor held, if any, and holds `fd` instead, closed by the same closer.
  void reset(int fd = -1);

 private:
  int m_fd = -1;
  Closer m_closer = nullptr;  // null: ::close
};

// An open directory (a DIR*), closed when destroyed.
class Dir {
 public:
  // Opens `path`; on failure the object is false and errno says why.
  explicit Dir(const char* path);
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  explicit operator bool() const { return m_dir != nullptr; }
  // The directory's descriptor, for the *at calls; -1 when not open.
  int fd() const;
  // The next entry's name in directory order, "." and ".." skipped; false at the end.
  bool next(std::string& name);
  // Every entry's name from the start, "." and ".." left out, in name order.
  std::vector<std::string> names();

 private:
  DIR* m_dir = nullptr;
};

}  // namespace platform::os
