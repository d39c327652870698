// Simulated display and physical monitors with real state: what is set is stored, and
// what a real monitor refuses (a closed handle, a value above its maximum) is refused.
#pragma once

#include <map>
#include <vector>

#include "platform/monitors/monitors.h"
#include "platform/sim/journal.h"
#include "platform/sim/scenario.h"

namespace platform::sim {

class SimMonitors final : public Monitors {
 public:
  SimMonitors(std::vector<DisplaySpec> displays, Journal& journal);

  int EnumDisplayMonitors(MonitorEnumCallback proc, void* datum) override;
  int GetNumberOfPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t* count) override;
  int GetPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t count,
                                      PHYSICAL_MONITOR* monitors) override;
  int DestroyPhysicalMonitors(std::uint32_t count, PHYSICAL_MONITOR* monitors) override;
  int GetMonitorBrightness(PhysicalHandle monitor, std::uint32_t* minimum, std::uint32_t* current,
                           std::uint32_t* maximum) override;
  int SetMonitorBrightness(PhysicalHandle monitor, std::uint32_t brightness) override;

  // For tests: the current brightness of a physical monitor, and how many of its handles
  // are open now.
  std::uint32_t current(PhysicalHandle monitor) const;
  int openHandles(PhysicalHandle monitor) const;
  int totalOpenHandles() const;

 private:
  const DisplaySpec* findDisplay(MonitorHandle monitor) const;
  PhysicalSpec* findOpen(PhysicalHandle monitor);
  bool missesThisCall(const PhysicalSpec& spec);

  std::vector<DisplaySpec> m_displays;
  std::map<PhysicalHandle, int> m_open;
  std::map<PhysicalHandle, std::uint32_t> m_calls;
  Journal& m_journal;
};

}  // namespace platform::sim
