// The monitor list that --list prints after its walk: one line per physical monitor, led by
// the number a selector names it by, then the monitors that cannot be reached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/monitors/monitors.h"

namespace brightness {

// One physical monitor as the walk met it.
struct ListedMonitor {
  int number;               // its running index, the number a selector names it by
  std::string description;  // as the walk prints it
  std::string location;     // where it is; empty when the backend does not know
  bool rangeRead;           // false: it gave no range, the fallback maximum stands in
  std::int32_t minimum, maximum;
};

// The list, one line each, fields apart by two blanks:
//   0  "DELL U2720Q"  DP-1, i2c-3  range 0-100
//   1  "Generic PnP Monitor"  \\.\DISPLAY1  no range read, taken as 0-100
//   -  "DELL U2720Q"  DP-2, i2c-4  unreachable: <reason>
// under a heading line, and a line for a display monitor whose physical monitors could not
// be read (the walk ends there). With no monitor at all, the one line "No monitor found."
std::string formatMonitorList(const std::vector<ListedMonitor>& monitors,
                              const std::vector<platform::UnreachableMonitor>& unreachable,
                              const std::vector<platform::MonitorHandle>& failedDisplays);

}  // namespace brightness
