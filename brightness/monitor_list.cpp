/*
 * Builds the whole monitor list as one string and leaves the printing to the caller. The three
 * inputs become three groups of lines in a fixed order: monitors met, monitors out of reach,
 * display monitors that failed. The first group's lines start with a number, the others with a
 * dash.
 */
#include "brightness/monitor_list.h"

#include <cstdio>

namespace brightness {

namespace {

std::string place(const std::string& location) {
  return location.empty() ? "(place unknown)" : location;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

std::string formatMonitorList(const std::vector<ListedMonitor>& monitors,
                              const std::vector<platform::UnreachableMonitor>& unreachable,
                              const std::vector<platform::MonitorHandle>& failedDisplays) {
  // A single unreachable or failed entry is enough to get the heading, even when no monitor was
  // met.
  if (monitors.empty() && unreachable.empty() && failedDisplays.empty())
    return "No monitor found.\n";
  std::string out = "Monitors (solmira NUMBER PERCENT sets one):\n";
  for (const ListedMonitor& m : monitors) {
    char range[96];
    // Tested first: a fallback maximum can be positive too and would otherwise pass for a range
    // that was read.
    if (!m.rangeRead)
      std::snprintf(range, sizeof range, "no range read, taken as 0-%d",
                    static_cast<int>(m.maximum));
    else if (m.maximum <= 0)
      std::snprintf(range, sizeof range, "range %d-%d, never set", static_cast<int>(m.minimum),
                    static_cast<int>(m.maximum));
    else
      std::snprintf(range, sizeof range, "range %d-%d", static_cast<int>(m.minimum),
                    static_cast<int>(m.maximum));
    out += std::to_string(m.number) + "  " + quoted(m.description) + "  " + place(m.location) +
           "  " + range + "\n";
  }
  for (const platform::UnreachableMonitor& m : unreachable)
    out += "-  " + quoted(m.description) + "  " + place(m.location) + "  unreachable: " + m.reason +
           "\n";
  for (const platform::MonitorHandle display : failedDisplays) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "-  display monitor 0x%X: its physical monitors could not be read; the walk "
                  "ended there\n",
                  static_cast<unsigned>(display & 0xFFFFFFFFu));
    out += line;
  }
  return out;
}

}  // namespace brightness
