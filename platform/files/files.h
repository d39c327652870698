// Where the program keeps its files, and the file operations it needs on them: the
// settings file it reads at start and the small state file it rewrites.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform::files {

// The settings file: the one named by SOLMIRA_CONFIG when it is set and not empty
// (`named` is then true), else solmira.toml in the user's settings folder
// ($XDG_CONFIG_HOME/solmira, by default ~/.config/solmira; on Windows
// %APPDATA%\Solmira). None when neither the variable nor a home folder is there.
std::optional<std::string> settingsPath(bool& named);

// A file `name` in the program's state folder ($XDG_STATE_HOME/solmira, by default
// ~/.local/state/solmira; on Windows %LOCALAPPDATA%\Solmira). None without a home folder.
std::optional<std::string> statePath(const char* name);

enum class Read { ok, missing, failed };

// The settings and state files are small; anything near this size is not one of them.
inline constexpr std::size_t kSmallFileLimit = 1024 * 1024;

// Reads a whole file, when it is a regular file of fewer than `limit` bytes. A FIFO, a
// device or a folder is refused without blocking on it, and a file that reaches the
// limit (also while it grows) is refused without reading on. On `failed`, `error` holds
// the reason: the system's, "not a regular file" or "larger than ...".
Read readFile(const std::string& path, std::string& text, std::string& error,
              std::size_t limit = kSmallFileLimit);

// Removes a file; a file that is not there counts as removed. False with the system's
// reason in `error`.
bool removeFile(const std::string& path, std::string& error);

// Replaces the file's contents in one step: the text goes to a temporary file beside it,
// which is then renamed over it, so a reader sees the old contents or the new, never a
// part. The new contents and the rename are on disk when it returns, so that a crash or a
// power cut right after leaves them there. The folder is made when missing. False with
// the system's reason in `error`.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace platform::files
