#include "platform/monitors/sim.h"

#include <algorithm>
#include <cwchar>

namespace platform::sim {

SimMonitors::SimMonitors(std::vector<DisplaySpec> displays, Journal& journal)
    : m_displays(std::move(displays)), m_journal(journal) {}

int SimMonitors::EnumDisplayMonitors(MonitorEnumCallback proc, void* datum) {
  for (const auto& display : m_displays) {
    MonitorRect rect{0, 0, 1920, 1080};
    if (!proc(static_cast<MonitorHandle>(display.handle), 0, &rect, datum)) break;
  }
  return 1;
}

const DisplaySpec* SimMonitors::findDisplay(MonitorHandle monitor) const {
  for (const auto& display : m_displays)
    if (display.handle == monitor) return &display;
  return nullptr;
}

int SimMonitors::GetNumberOfPhysicalMonitorsFromHMONITOR(MonitorHandle monitor,
                                                         std::uint32_t* count) {
  const DisplaySpec* display = findDisplay(monitor);
  if (!display || display->countFails || !count) return 0;
  *count = static_cast<std::uint32_t>(display->physical.size());
  return 1;
}

int SimMonitors::GetPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t count,
                                                 PHYSICAL_MONITOR* monitors) {
  const DisplaySpec* display = findDisplay(monitor);
  if (!display || display->recordsFails || !monitors || count != display->physical.size()) return 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const PhysicalSpec& spec = display->physical[i];
    PHYSICAL_MONITOR& record = monitors[i];
    record.hPhysicalMonitor = static_cast<PhysicalHandle>(spec.handle);
    // Like the real record: NUL-terminated when shorter, all 128 characters otherwise.
    std::fill(std::begin(record.szPhysicalMonitorDescription),
              std::end(record.szPhysicalMonitorDescription), L'\0');
    std::wmemcpy(record.szPhysicalMonitorDescription, spec.description.data(),
                 std::min<std::size_t>(spec.description.size(), kPhysicalMonitorDescriptionSize));
    ++m_open[record.hPhysicalMonitor];
  }
  return 1;
}

int SimMonitors::DestroyPhysicalMonitors(std::uint32_t count, PHYSICAL_MONITOR* monitors) {
  if (!monitors) return 0;
  m_journal.write("DestroyPhysicalMonitors %u", count);
  int ok = 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto it = m_open.find(monitors[i].hPhysicalMonitor);
    if (it == m_open.end()) {
      ok = 0;
      continue;
    }
    if (--it->second == 0) m_open.erase(it);
  }
  return ok;
}

PhysicalSpec* SimMonitors::findOpen(PhysicalHandle monitor) {
  if (!m_open.count(monitor)) return nullptr;
  for (auto& display : m_displays)
    for (auto& physical : display.physical)
      if (physical.handle == monitor) return &physical;
  return nullptr;
}

bool SimMonitors::missesThisCall(const PhysicalSpec& spec) {
  return spec.flaky > 0 && ++m_calls[spec.handle] % spec.flaky == 0;
}

int SimMonitors::GetMonitorBrightness(PhysicalHandle monitor, std::uint32_t* minimum,
                                      std::uint32_t* current, std::uint32_t* maximum) {
  PhysicalSpec* spec = findOpen(monitor);
  if (!spec || spec->rangeFails || !minimum || !current || !maximum) return 0;
  if (missesThisCall(*spec)) return 0;
  *minimum = spec->min;
  *current = spec->current;
  *maximum = spec->max;
  return 1;
}

int SimMonitors::SetMonitorBrightness(PhysicalHandle monitor, std::uint32_t brightness) {
  m_journal.write("SetMonitorBrightness 0x%llX %u", static_cast<unsigned long long>(monitor),
                  brightness);
  PhysicalSpec* spec = findOpen(monitor);
  if (!spec || brightness < spec->min || brightness > spec->max) return 0;
  if (missesThisCall(*spec)) return 0;
  spec->current = brightness;
  return 1;
}

std::uint32_t SimMonitors::current(PhysicalHandle monitor) const {
  for (const auto& display : m_displays)
    for (const auto& physical : display.physical)
      if (physical.handle == monitor) return physical.current;
  return 0;
}

int SimMonitors::openHandles(PhysicalHandle monitor) const {
  const auto it = m_open.find(monitor);
  return it == m_open.end() ? 0 : it->second;
}

int SimMonitors::totalOpenHandles() const {
  int total = 0;
  for (const auto& [handle, count] : m_open) total += count;
  return total;
}

}  // namespace platform::sim
