// The brightness file of a virtual backlight, as the kernel's backlight class keeps it:
// what a write may hold, the journal lines of a write, and the watch the supervisor keeps
// on the files for the writes that no interposed call sees (a shell's redirection written
// through stdio, a program the library is not preloaded into).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "tests/vdev/common.h"
#include "tests/vdev/state.h"

namespace vdev {

// The level one write of `text` sets, as the kernel takes it: a decimal number up to the
// backlight's maximum, then at most line breaks and spaces. False: the write fails with
// EINVAL and changes nothing.
bool backlightLevel(std::string_view text, const Backlight& backlight, std::uint32_t& level);

// The journal lines of a write: "backlight NAME LEVEL", "backlight NAME refused TEXT"
// (TEXT without its line break, unprintable bytes as \xNN).
std::string backlightLine(const Backlight& backlight, std::uint32_t level);
std::string backlightRefusedLine(const Backlight& backlight, std::string_view text);

// "SYS/class/backlight/NAME/brightness".
std::string brightnessPath(const std::string& sys, const Backlight& backlight);

// Looks at the brightness file of the backlight named `name` (under `sys`) after a write to it
// ended, holding the state's lock: a level written that the journal has not had yet is
// journalled and kept (actual_brightness follows); text the kernel would refuse is
// journalled as refused and the level before it put back; a file emptied with nothing
// written (opened for writing and closed) gets its level back. A file that holds the level
// journalled last is left as it is: its write was journalled where it was made.
// Each line goes to `journalLine` (the journal), while the lock is held.
void reviewBacklight(State& state, const std::string& name, const std::string& sys,
                     const std::function<void(std::string_view)>& journalLine = journal);

// A thread that reviews each backlight's brightness file of `state` (the shared state)
// whenever a file open on it for writing is closed (inotify). The files are looked for
// again every 100 ms, so a backlight whose tree was made anew is watched again.
class BacklightWatcher {
 public:
  BacklightWatcher(State& state, std::string sys);
  // Reviews what was written before it, then stops.
  ~BacklightWatcher();
  BacklightWatcher(const BacklightWatcher&) = delete;
  BacklightWatcher& operator=(const BacklightWatcher&) = delete;

 private:
  void run();
  void watchFiles();
  void handleEvents();

  State& m_state;
  std::string m_sys;
  int m_inotify = -1;
  int m_stop[2] = {-1, -1};
  std::map<int, std::string> m_watches;  // watch descriptor: the backlight's name
  std::thread m_thread;
};

}  // namespace vdev
