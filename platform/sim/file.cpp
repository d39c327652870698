/*
 * Reads a bounded regular file into memory and decodes a binary PPM from it. readPpm chains the
 * two steps: readRegularFile gathers the bytes, then parsePpm walks them with one position that
 * skipBlanks and readField move forward. The first failed check sets the error text and returns
 * false. The image is filled only after the last check, so a refused file leaves the caller's
 * image as it was.
 */
#include "platform/sim/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "platform/os/fd.h"
#include "platform/os/retry.h"

namespace platform::sim {
namespace {

constexpr int kMaxSide = 8192;

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Skips blanks and comments; true when at least one blank or comment was skipped.
bool skipBlanks(const std::string& data, std::size_t& pos) {
  // A comment ends before its line break, which the next turn skips as a blank. Comments count as
  // separators too, so "640#x", a line break and "480" are two numbers.
  const std::size_t from = pos;
  while (pos < data.size()) {
    if (data[pos] == '#') {
      while (pos < data.size() && data[pos] != '\n') ++pos;
    } else if (blank(data[pos])) {
      ++pos;
    } else {
      break;
    }
  }
  return pos != from;
}

enum class Field { ok, malformed, tooLarge };

// A decimal number of digits only, no sign, that fits an int.
Field readField(const std::string& data, std::size_t& pos, int& value) {
  if (pos >= data.size() || data[pos] < '0' || data[pos] > '9') return Field::malformed;
  long long v = 0;
  // Testing after each digit keeps v near the int range, so a long run of digits cannot overflow
  // it: 2147483648 is refused at its last digit.
  for (; pos < data.size() && data[pos] >= '0' && data[pos] <= '9'; ++pos) {
    v = v * 10 + (data[pos] - '0');
    if (v > INT_MAX) return Field::tooLarge;
  }
  value = static_cast<int>(v);
  return Field::ok;
}

}  // namespace

bool readRegularFile(const std::string& path, std::size_t limit, std::string& text,
                     std::string& error) {
  text.clear();
  // Not blocking: opening a FIFO that has no writer returns at once, and is then refused.
  const os::Fd fd(os::retryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd) {
    error = "cannot be read";
    return false;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "not a regular file";
    return false;
  }
  const auto tooLarge = [&] {
    error = "must be smaller than " + std::to_string(limit / (1024 * 1024)) + " MB";
    return false;
  };
  // Refused before any reading, so an oversized file costs no memory. A size equal to the limit is
  // already too large.
  if (static_cast<std::size_t>(info.st_size) >= limit) return tooLarge();
  char buffer[65536];
  for (;;) {
    const ssize_t n = os::retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) {
      error = "cannot be read";
      return false;
    }
    if (n == 0) return true;
    // A file that grows while it is read is held to the same bound.
    if (text.size() + static_cast<std::size_t>(n) >= limit) return tooLarge();
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool parsePpm(const std::string& data, PpmImage& image, std::string& error) {
  if (data.compare(0, 2, "P6") != 0) {
    error = "not a binary PPM (P6)";
    return false;
  }
  std::size_t pos = 2;
  int fields[3] = {};
  for (int& field : fields) {
    if (!skipBlanks(data, pos)) {
      error = "malformed header: a blank must come before each number";
      return false;
    }
    const Field got = readField(data, pos, field);
    if (got == Field::tooLarge) {
      error = "malformed header: a number is too large";
      return false;
    }
    if (got == Field::malformed) {
      error = "malformed header: width, height and maxval must be decimal numbers";
      return false;
    }
  }
  const int width = fields[0], height = fields[1], maxval = fields[2];
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
    error = "width and height must lie in 1..8192";
    return false;
  }
  if (maxval != 255) {
    error = "maxval must be 255: only 8-bit images are read";
    return false;
  }
  // Exactly one blank separates the header from the pixels.
  if (pos >= data.size() || !blank(data[pos])) {
    error = pos >= data.size() ? "no pixel data" : "malformed header: no blank after maxval";
    return false;
  }
  // Only one blank is taken, not skipBlanks again, because a first pixel byte of 10 or 35 would
  // pass for a line break or a comment.
  ++pos;
  const std::size_t size = static_cast<std::size_t>(width) * height * 3;
  // pos is at most data.size() here, so the subtraction cannot wrap. A 2 x 2 image needs 12 bytes;
  // bytes beyond those needed are ignored.
  if (data.size() - pos < size) {
    error = "fewer pixels than the header gives";
    return false;
  }
  image.width = width;
  image.height = height;
  image.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                      data.begin() + static_cast<std::ptrdiff_t>(pos + size));
  return true;
}

// The limit is 192 MB of pixels (8192 x 8192 x 3) plus 1 MB, so the refusal speaks of 193 MB.
bool readPpm(const std::string& path, PpmImage& image, std::string& error) {
  // The largest image, its header and comments.
  constexpr std::size_t kLimit = std::size_t{kMaxSide} * kMaxSide * 3 + 1024 * 1024;
  std::string data;
  return readRegularFile(path, kLimit, data, error) && parsePpm(data, image, error);
}

}  // namespace platform::sim
