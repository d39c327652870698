// The program's files on POSIX: XDG base folders, bounded reads of regular files, write,
// fsync and rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/files/files.h"
#include "platform/os/fd.h"
#include "platform/os/report.h"
#include "platform/os/retry.h"

namespace platform::files {
namespace {

// $variable when it is set to an absolute path, else $HOME/fallback.
std::optional<std::string> baseFolder(const char* variable, const char* fallback) {
  const char* given = std::getenv(variable);
  if (given && given[0] == '/') return std::string(given);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home) + "/" + fallback;
}

std::string sizeText(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KB";
  return std::to_string(bytes) + " bytes";
}

// Makes `folder` and every missing parent.
bool makeFolders(const std::string& folder, std::string& error) {
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = part + ": " + os::errnoText(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> settingsPath(bool& named) {
  const char* given = std::getenv("SOLMIRA_CONFIG");
  named = given && *given;
  if (named) return std::string(given);
  const auto base = baseFolder("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base + "/solmira/solmira.toml";
}

std::optional<std::string> statePath(const char* name) {
  const auto base = baseFolder("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base + "/solmira/" + name;
}

Read readFile(const std::string& path, std::string& text, std::string& error, std::size_t limit) {
  text.clear();
  // Not blocking: a FIFO without a writer opens at once, and is then refused.
  const os::Fd fd(os::retryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd) {
    const int why = errno;
    if (why == ENOENT) return Read::missing;
    error = os::errnoText(why);
    return Read::failed;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    error = os::errnoText(errno);
    return Read::failed;
  }
  if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? os::errnoText(EISDIR) : "not a regular file";
    return Read::failed;
  }
  const auto tooLarge = [&] {
    error = "larger than " + sizeText(limit);
    return Read::failed;
  };
  if (static_cast<std::size_t>(info.st_size) >= limit) return tooLarge();
  char buffer[4096];
  for (;;) {
    const ssize_t n = os::retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) {
      error = os::errnoText(errno);
      return Read::failed;
    }
    if (n == 0) return Read::ok;
    // A file that grows while it is read is held to the same bound.
    if (text.size() + static_cast<std::size_t>(n) >= limit) return tooLarge();
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool removeFile(const std::string& path, std::string& error) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  error = os::errnoText(errno);
  return false;
}

bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash), error))
    return false;
  // Of this process alone: two programs that replace the file at once each rename a
  // whole file of their own.
  const std::string temporary = path + ".new." + std::to_string(::getpid());
  const int fd = os::retryOnEintr(
      [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
  if (fd < 0) {
    error = temporary + ": " + os::errnoText(errno);
    return false;
  }
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n =
        os::retryOnEintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so that a crash leaves the old file or the new one.
  ok = ok && ::fsync(fd) == 0;
  const int why = errno;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = temporary + ": " + os::errnoText(ok ? errno : why);
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself is on disk once the folder is.
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const os::Fd dir(
      os::retryOnEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (dir) ::fsync(dir.get());
  return true;
}

}  // namespace platform::files
