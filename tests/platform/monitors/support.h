// Direct calls into a monitor backend, for the tests of every backend.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/monitors/monitors.h"

namespace testsupport {

inline std::vector<platform::MonitorHandle> enumerate(platform::Monitors& monitors) {
  std::vector<platform::MonitorHandle> handles;
  monitors.EnumDisplayMonitors(
      [](platform::MonitorHandle monitor, platform::DcHandle, platform::MonitorRect*, void* datum) {
        static_cast<std::vector<platform::MonitorHandle>*>(datum)->push_back(monitor);
        return 1;
      },
      &handles);
  return handles;
}

// The count and record queries as the brightness request makes them; empty on failure.
inline std::vector<platform::PHYSICAL_MONITOR> physicalMonitors(platform::Monitors& monitors,
                                                                platform::MonitorHandle display) {
  std::uint32_t count = 0;
  if (!monitors.GetNumberOfPhysicalMonitorsFromHMONITOR(display, &count)) return {};
  std::vector<platform::PHYSICAL_MONITOR> records(count);
  if (!monitors.GetPhysicalMonitorsFromHMONITOR(display, count, records.data())) return {};
  return records;
}

inline std::string description(const platform::PHYSICAL_MONITOR& record) {
  std::string out;
  for (int i = 0; i < platform::kPhysicalMonitorDescriptionSize; ++i) {
    const wchar_t c = record.szPhysicalMonitorDescription[i];
    if (c == L'\0') break;
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

// The lines of `text` that start with `prefix` ("ddcutil: "), in order: a backend's
// failure reports among whatever else went to standard error.
inline std::vector<std::string> linesStartingWith(const std::string& text,
                                                  const std::string& prefix) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace testsupport
