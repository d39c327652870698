/*
 * Brings the settings and the remembered brightness offsets from disk to the application object at
 * start, and supplies the functions that write the offsets back. readSettingsOrExit() finds,
 * decodes and parses the settings file; applySettings() then passes the result on, with the saved
 * offsets if they are to be remembered. The two kinds of file are treated differently: a bad
 * settings file ends the program with status 2, while a bad offset file costs only a line on
 * standard error.
 */
#include "app/settings_startup.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/settings_file.h"
#include "platform/files/files.h"
#include "platform/process/standard_streams.h"
#include "sensor/app.h"

namespace {

constexpr const char* kOffsetFile = "offset";
// The monitors' own offsets (follow_manual): one line each, "<offset> <description>".
constexpr const char* kMonitorOffsetsFile = "monitor-offsets";

// Being noreturn lets the switch in readSettingsOrExit() call it without a break.
[[noreturn]] void refuse(const std::string& line) {
  std::fprintf(stderr, "solmira: %s\n", line.c_str());
  platform::holdOwnConsole();
  std::exit(2);
}

// The saved offset: one decimal integer in -100..100; none when absent or not that.
bool readOffset(std::int32_t& offset) {
  const auto path = platform::files::statePath(kOffsetFile);
  if (!path) return false;
  std::string text, error;
  const auto read = platform::files::readFile(*path, text, error);
  if (read == platform::files::Read::failed)
    std::fprintf(stderr, "solmira: %s: %s\n", path->c_str(), error.c_str());
  // A missing file gives no message, as on a first run; only a failed read was reported above.
  if (read != platform::files::Read::ok) return false;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  while (end && (*end == '\n' || *end == '\r' || *end == ' ')) ++end;
  // Anything left behind the number refuses the file, as in "12x"; the line break that
  // saveOffset() writes was skipped above. A number too large for long comes back as LONG_MAX or
  // LONG_MIN and fails the range test.
  if (end == text.c_str() || *end != '\0' || value < -100 || value > 100) {
    std::fprintf(stderr, "solmira: %s: not an offset in -100..100, left out\n", path->c_str());
    return false;
  }
  offset = static_cast<std::int32_t>(value);
  return true;
}

void saveOffset(std::int32_t offset) {
  const auto path = platform::files::statePath(kOffsetFile);
  if (!path) return;
  std::string error;
  if (!platform::files::writeFileAtomically(*path, std::to_string(offset) + "\n", error))
    std::fprintf(stderr, "solmira: offset not saved: %s\n", error.c_str());
}

// The saved monitors' offsets; a line that is not an offset in -100..100 and a
// description is left out, with one line for the file.
brightness::MonitorOffsets readMonitorOffsets() {
  brightness::MonitorOffsets offsets;
  const auto path = platform::files::statePath(kMonitorOffsetsFile);
  if (!path) return offsets;
  std::string text, error;
  const auto read = platform::files::readFile(*path, text, error);
  if (read == platform::files::Read::failed)
    std::fprintf(stderr, "solmira: %s: %s\n", path->c_str(), error.c_str());
  if (read != platform::files::Read::ok) return offsets;
  bool bad = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line break still counts; start then lands past the end and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    char* after = nullptr;
    const long value = std::strtol(line.c_str(), &after, 10);
    // after[1] is read only once *after is known to be a space, so the test never passes the
    // terminator. "-5 Left screen" is taken; "-5" and "-5 " are not.
    if (after == line.c_str() || *after != ' ' || after[1] == '\0' || value < -100 || value > 100) {
      bad = true;
      continue;
    }
    // The description is all that follows the one space, inner spaces included. If it occurs
    // twice, the later line wins.
    offsets[after + 1] = static_cast<int>(value);
  }
  if (bad)
    std::fprintf(stderr,
                 "solmira: %s: a line is not \"<offset -100..100> <description>\", left out\n",
                 path->c_str());
  return offsets;
}

// Writes the whole map each time, in the form readMonitorOffsets() reads; an empty map gives an
// empty file.
void saveMonitorOffsets(const brightness::MonitorOffsets& offsets) {
  const auto path = platform::files::statePath(kMonitorOffsetsFile);
  if (!path) return;
  std::string text;
  for (const auto& [description, offset] : offsets)
    text += std::to_string(offset) + " " + description + "\n";
  std::string error;
  if (!platform::files::writeFileAtomically(*path, text, error))
    std::fprintf(stderr, "solmira: monitor offsets not saved: %s\n", error.c_str());
}

}  // namespace

settings::Settings readSettingsOrExit() {
  settings::Settings result;
  bool named = false;
  const auto path = platform::files::settingsPath(named);
  // Without a path for the file the defaults apply.
  if (!path) return result;
  std::string text, error;
  switch (platform::files::readFile(*path, text, error)) {
    case platform::files::Read::missing:
      // Only a file the user named must be there.
      if (named) refuse(*path + ": cannot be read: no such file");
      return result;
    case platform::files::Read::failed:
      refuse(*path + ": cannot be read: " + error);
    case platform::files::Read::ok:
      break;
  }
  // The order matters: parse() takes UTF-8, which decode() puts into `text`. Both fill the same
  // `error`, and || skips parse() once decode() has failed.
  if (!settings::decode(text, *path, error) || !settings::parse(text, *path, result, error))
    refuse(error);
  return result;
}

void applySettings(triangleApp& app, const settings::Settings& settings) {
  // With remember_offset off neither offset file is read here and no save function is handed over,
  // even if follow_manual is on.
  if (!settings.rememberOffset) {
    app.configure(settings);
    return;
  }
  std::int32_t offset = 0;
  if (readOffset(offset)) app.setShift(offset);
  // The saved offsets go in before configure(), the monitors' own only with follow_manual. An
  // unreadable file still passes an empty map, together with the function that saves later
  // changes.
  if (settings.followManual) app.setMonitorOffsets(readMonitorOffsets(), saveMonitorOffsets);
  app.configure(settings, saveOffset);
}
