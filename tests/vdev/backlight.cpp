/*
 * Turns what ends up in a backlight's brightness file into either a new stored level or a restored
 * old one, with a journal line for each change or refusal. A watcher thread sleeps in poll, drains
 * inotify events, maps each watch descriptor to a backlight name and hands that name to the review
 * function. The review rereads the file and compares it with the level in the shared state, so
 * events only say where to look. The state's lock covers each review from lookup to journal line,
 * while the watch map is used without it.
 */
#include "tests/vdev/backlight.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/vdev/common.h"

namespace vdev {

namespace {

std::string nameOf(const Backlight& backlight) {
  return std::string(backlight.name, strnlen(backlight.name, sizeof backlight.name));
}

// The whole of `path`, or false.
bool readAll(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  // Zero is end of file; a failed read leaves -1, so partly read text is reported as false.
  return n == 0;
}

// `text` in place in `path`, with no moment when the file is empty: written over, then cut.
void overwrite(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // The cut follows only a complete write. Putting "5\n" over "100\n" gives "5\n0\n" until the
  // length is set to 2.
  if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
    (void)::ftruncate(fd, static_cast<off_t>(text.size()));
  ::close(fd);
}

}  // namespace

bool backlightLevel(std::string_view text, const Backlight& backlight, std::uint32_t& level) {
  // The copy gives strtoul a terminated string, and the NUL test stops it from accepting "12" out
  // of "12\0junk".
  const std::string copy(text);
  if (copy.empty() || copy.find('\0') != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(copy.c_str(), &end, 10);
  if (errno || end == copy.c_str()) return false;
  while (*end == '\n' || *end == ' ') ++end;
  // strtoul accepts a minus sign and negates the result as unsigned, so "-0" would pass the range
  // check without the search for '-'.
  if (*end || copy.find('-') != std::string::npos || value > backlight.maximum) return false;
  level = static_cast<std::uint32_t>(value);
  return true;
}

std::string backlightLine(const Backlight& backlight, std::uint32_t level) {
  return "backlight " + nameOf(backlight) + " " + std::to_string(level);
}

std::string backlightRefusedLine(const Backlight& backlight, std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string shown;
  for (const char c : text) {
    if (c > 0x20 && c < 0x7F) {
      shown += c;
    } else {
      char escaped[8];
      // The cast keeps a negative char from being sign-extended: byte 0xFF prints as \xFF. Spaces
      // are escaped too, so "1 2" becomes "1\x202" and stays one word in the journal line.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
      shown += escaped;
    }
  }
  return "backlight " + nameOf(backlight) + " refused " + shown;
}

std::string brightnessPath(const std::string& sys, const Backlight& backlight) {
  return sys + "/class/backlight/" + nameOf(backlight) + "/brightness";
}

void reviewBacklight(State& state, const std::string& name, const std::string& sys,
                     const std::function<void(std::string_view)>& journalLine) {
  Locked hold(state);
  Backlight* found = nullptr;
  for (std::uint32_t i = 0; i < state.backlightCount; ++i)
    if (nameOf(state.backlights[i]) == name) found = &state.backlights[i];
  if (!found) return;
  Backlight& backlight = *found;
  const std::string path = brightnessPath(sys, backlight);
  std::string text;
  if (!readAll(path, text)) return;
  const std::string kept = std::to_string(backlight.level) + "\n";
  // This also ends the cycle the watcher would otherwise cause itself: overwrite closes a writable
  // descriptor, which raises another event, and that review finds the kept text and stops here.
  if (text == kept) return;
  // Written at the end of the file (opened for appending by a program the library is not
  // in): the attribute would have taken what was written.
  if (text.size() > kept.size() && text.compare(0, kept.size(), kept) == 0)
    text.erase(0, kept.size());
  // With 7 kept, an appended "9\n" arrives as "7\n9\n" and has been reduced to "9\n" by this
  // point.
  std::uint32_t level = 0;
  if (text.empty()) {
    overwrite(path, kept);
  } else if (!backlightLevel(text, backlight, level)) {
    overwrite(path, kept);
    journalLine(backlightRefusedLine(backlight, text));
  } else {
    const std::string line = std::to_string(level) + "\n";
    overwrite(path, line);
    if (level == backlight.level) return;  // the same level, written differently
    backlight.level = level;
    overwrite(sys + "/class/backlight/" + nameOf(backlight) + "/actual_brightness", line);
    journalLine(backlightLine(backlight, level));
  }
}

BacklightWatcher::BacklightWatcher(State& state, std::string sys)
    : m_state(state), m_sys(std::move(sys)) {
  m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_inotify < 0 || ::pipe2(m_stop, O_CLOEXEC) != 0) return;
  // The first pass runs before the thread exists, so the watch map is never used by two threads at
  // once.
  watchFiles();
  m_thread = std::thread([this] { run(); });
}

BacklightWatcher::~BacklightWatcher() {
  if (m_thread.joinable()) {
    const char stop = 0;
    while (::write(m_stop[1], &stop, 1) < 0 && errno == EINTR) {
    }
    m_thread.join();
  }
  for (const int fd : {m_inotify, m_stop[0], m_stop[1]})
    if (fd >= 0) ::close(fd);
}

void BacklightWatcher::run() {
  for (;;) {
    pollfd fds[] = {{m_inotify, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    // The 100 ms limit lets the loop look for recreated files even when no event arrives.
    const int ready = ::poll(fds, 2, 100);
    // The writes made before the stop are queued by now: they are handled first.
    handleEvents();
    watchFiles();
    if (ready > 0 && (fds[1].revents & POLLIN)) return;
  }
}

void BacklightWatcher::watchFiles() {
  std::vector<std::string> names;
  {
    // Names are copied out so that the lock is released before reviewBacklight takes it.
    Locked hold(m_state);
    for (std::uint32_t i = 0; i < m_state.backlightCount; ++i)
      names.push_back(nameOf(m_state.backlights[i]));
  }
  for (const std::string& name : names) {
    const std::string path = m_sys + "/class/backlight/" + name + "/brightness";
    // Adding a watch for an inode already watched returns its existing descriptor, so repeating
    // this every round is harmless and a known descriptor means nothing new.
    const int watch = ::inotify_add_watch(m_inotify, path.c_str(), IN_CLOSE_WRITE);
    if (watch < 0 || m_watches.count(watch)) continue;
    // A file watched anew (made anew, or first seen): what it holds may be unseen yet.
    m_watches[watch] = name;
    reviewBacklight(m_state, name, m_sys);
  }
}

void BacklightWatcher::handleEvents() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // The step is taken before either continue below, and includes len because a variable-length
      // name may follow the fixed header.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const auto watch = m_watches.find(event->wd);
      if (watch == m_watches.end()) continue;
      if (event->mask & IN_IGNORED) {
        m_watches.erase(watch);  // the file is gone
        continue;
      }
      reviewBacklight(m_state, watch->second, m_sys);
    }
  }
}

}  // namespace vdev
