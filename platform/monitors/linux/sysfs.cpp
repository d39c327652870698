/*
 * Builds paths under one root and does plain POSIX file and directory calls on them. The text
 * readers are stacked: readNumber parses the line that readLine trims from the bytes read
 * collects, and an errno from the open or the read passes up through the same pointer. Nothing is
 * cached, so each call opens or queries the file system again.
 */
#include "platform/monitors/linux/sysfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/os/fd.h"
#include "platform/os/retry.h"

namespace platform {

SysfsTree::SysfsTree(std::string root) : m_root(std::move(root)) {}

std::string SysfsTree::path(std::string_view relative) const {
  std::string out = m_root;
  if (!relative.empty()) {
    // A root that already ends in a slash does not get a second one: "/tmp/t/" and "class" give
    // "/tmp/t/class". An empty root still gets one, so the result is absolute.
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(relative);
  }
  return out;
}

namespace {

// The failure's errno for a caller that wants it, and no value.
std::nullopt_t failed(int* error, int value) {
  if (error) *error = value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SysfsTree::read(std::string_view relative, std::size_t limit,
                                           int* error) const {
  const std::string file = path(relative);
  const os::Fd fd(os::retryOnEintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return failed(error, errno);
  std::string out;
  char buffer[4096];
  while (out.size() < limit) {
    const ssize_t n = os::retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return failed(error, errno);
    if (n == 0) break;
    // Only what the limit leaves is kept: with a limit of 5000 and two full reads of 4096 bytes,
    // the second adds 904.
    out.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), limit - out.size()));
  }
  return out;
}

std::optional<std::string> SysfsTree::readLine(std::string_view relative, int* error) const {
  std::optional<std::string> text = read(relative, 4096, error);
  if (!text) return std::nullopt;
  const std::size_t end = text->find('\n');
  if (end != std::string::npos) text->resize(end);
  while (!text->empty() && (text->back() == ' ' || text->back() == '\t' || text->back() == '\r'))
    text->pop_back();
  return text;
}

std::optional<unsigned long> SysfsTree::readNumber(std::string_view relative, int* error) const {
  const std::optional<std::string> line = readLine(relative, error);
  if (!line) return std::nullopt;
  // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
  // first character must be a digit.
  if (line->empty() || line->front() < '0' || line->front() > '9') return failed(error, EINVAL);
  // strtoul sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would look like a failure.
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(line->c_str(), &end, 10);
  if (errno != 0) return failed(error, errno);
  if (*end != '\0') return failed(error, EINVAL);
  return value;
}

int SysfsTree::write(std::string_view relative, std::string_view text) const {
  const std::string file = path(relative);
  // No O_CREAT: an attribute that is not there is not made up.
  const os::Fd fd(
      os::retryOnEintr([&] { return ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); }));
  if (!fd) return errno;
  // An attribute takes its value in one write; a short write is a failure.
  const ssize_t n = os::retryOnEintr([&] { return ::write(fd.get(), text.data(), text.size()); });
  // The result is taken from errno before fd is destroyed, so the close cannot change it.
  if (n < 0) return errno;
  if (static_cast<std::size_t>(n) != text.size()) return EIO;
  return 0;
}

std::vector<std::string> SysfsTree::list(std::string_view relative) const {
  os::Dir dir(path(relative).c_str());
  if (!dir) return {};
  return dir.names();
}

bool SysfsTree::exists(std::string_view relative) const {
  struct stat st;
  return ::stat(path(relative).c_str(), &st) == 0;
}

std::string SysfsTree::linkTargetName(std::string_view relative) const {
  const std::string link = path(relative);
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  // readlink writes no terminating NUL, so the length has to come from n.
  std::string_view text(target, static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

}  // namespace platform
