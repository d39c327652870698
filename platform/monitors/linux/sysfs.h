// Reading and writing the small attribute files of sysfs. Every path is relative to one
// root: the program always uses "/sys", a test points it at a tree of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class SysfsTree {
 public:
  explicit SysfsTree(std::string root = "/sys");

  // The path under the root, e.g. path("class/drm") is "/sys/class/drm".
  std::string path(std::string_view relative) const;

  // The whole file as bytes (attributes are small; at most `limit` bytes are read). On
  // failure, `error` (when given) receives the errno of the open or the read.
  std::optional<std::string> read(std::string_view relative, std::size_t limit = 65536,
                                  int* error = nullptr) const;
  // The file's first line without its line break and trailing blanks.
  std::optional<std::string> readLine(std::string_view relative, int* error = nullptr) const;
  // A decimal attribute such as "max_brightness"; EINVAL when the text is not one, ERANGE
  // when it does not fit.
  std::optional<unsigned long> readNumber(std::string_view relative, int* error = nullptr) const;

  // Writes `text` to an existing attribute file. Returns 0 or the errno of the open or
  // the write (EACCES when the file is not writable for this user).
  int write(std::string_view relative, std::string_view text) const;

  // The names in a directory, without "." and "..", sorted; empty when it can't be read.
  std::vector<std::string> list(std::string_view relative) const;
  bool exists(std::string_view relative) const;
  // The last component of a symbolic link's target, e.g. "i2c-5"; empty if not a link.
  std::string linkTargetName(std::string_view relative) const;

 private:
  std::string m_root;
};

}  // namespace platform
