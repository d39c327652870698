// How long each DDC/CI monitor needs before its replies are read, remembered across runs.
// libddcutil waits a fixed time (its sleep multiplier times the standard's delays) after
// each request before it reads the reply; a monitor slower than that answers only with
// Null messages. A read that fails so is tried again with longer waits, and the wait that
// worked is kept for the monitor (by its EDID identity), for this run and in a small state
// file, so that a later run starts with it and its first read succeeds.
#pragma once

#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace platform {

// The sleep multipliers tried in turn: libddcutil's own waits, then longer ones. With
// libddcutil's 50 ms before a read at multiplier 1, the last covers replies of 200 ms and
// a little more.
inline constexpr double kDdcWaitSteps[] = {1.0, 2.0, 3.0, 4.5};
inline constexpr std::size_t kDdcWaitStepCount = std::size(kDdcWaitSteps);
// The reply time the last step covers, for the messages.
inline constexpr int kDdcLongestReplyMs = 200;

class DdcWaits {
 public:
  // `path`: the state file; none keeps the waits for this run only.
  explicit DdcWaits(std::optional<std::string> path);

  // The step to start with for the monitor: the one remembered, else 0.
  std::size_t step(const std::string& identity);
  // The step that worked for the monitor; the file is rewritten when it changes.
  void remember(const std::string& identity, std::size_t step);

  // The file's text for these waits, and the waits of a file's text (lines
  // "<identity> <multiplier>"; a line that is not one is left out).
  static std::string format(const std::map<std::string, double>& waits);
  static std::map<std::string, double> parse(const std::string& text);

 private:
  void load();

  std::optional<std::string> m_path;
  bool m_loaded = false;
  std::map<std::string, double> m_waits;  // identity -> multiplier
};

}  // namespace platform
