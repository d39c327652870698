// Simulated display and physical monitors with real state: what is set is stored, and
// what a real monitor refuses (a closed handle, a value above its maximum) is refused.
#pragma once

#include <map>
#include <unordered_map>
#include <vector>

#include "platform/monitors/monitors.h"
#include "platform/process/clock.h"
#include "platform/sim/journal.h"
#include "platform/sim/scenario.h"

namespace platform::sim {

class SimMonitors final : public Monitors {
 public:
  // `clock` gives the seconds since the program's set-up, against which the monitors'
  // `from` and `until` are taken.
  SimMonitors(std::vector<DisplaySpec> displays, Journal& journal, Clock& clock);

  int EnumDisplayMonitors(MonitorEnumCallback proc, void* datum) override;
  int GetNumberOfPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t* count) override;
  int GetPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t count,
                                      PHYSICAL_MONITOR* monitors) override;
  int DestroyPhysicalMonitors(std::uint32_t count, PHYSICAL_MONITOR* monitors) override;
  int GetMonitorBrightness(PhysicalHandle monitor, std::uint32_t* minimum, std::uint32_t* current,
                           std::uint32_t* maximum) override;
  int SetMonitorBrightness(PhysicalHandle monitor, std::uint32_t brightness) override;
  // "sim display N": N counts the scenario's display monitors from 1.
  std::string PhysicalMonitorLocation(PhysicalHandle monitor) override;

  // For tests: the current brightness of a physical monitor, and how many of its handles
  // are open now.
  std::uint32_t current(PhysicalHandle monitor) const;
  int openHandles(PhysicalHandle monitor) const;
  int totalOpenHandles() const;

 private:
  // The display monitor, or physical monitor, with that handle that exists at `t`; a
  // scenario may give one handle to several entries that exist at different times.
  const DisplaySpec* findDisplay(MonitorHandle monitor, double t) const;
  PhysicalSpec* findPhysical(PhysicalHandle monitor, double t);
  PhysicalSpec* findOpen(PhysicalHandle monitor);
  bool missesThisCall(const PhysicalSpec& spec);
  // The changes someone else made to the monitor's level up to now, taken in.
  void takeChanges(PhysicalSpec& spec);

  std::vector<DisplaySpec> m_displays;
  Clock& m_clock;
  // Where the entries of each handle are, so that a walk over many monitors stays linear.
  std::unordered_map<MonitorHandle, std::vector<std::size_t>> m_displaysByHandle;
  std::unordered_map<PhysicalHandle, std::vector<std::pair<std::size_t, std::size_t>>>
      m_physicalByHandle;
  std::map<PhysicalHandle, int> m_open;
  std::map<PhysicalHandle, std::uint32_t> m_calls;
  std::map<const PhysicalSpec*, std::size_t> m_changesTaken;
  Journal& m_journal;
};

}  // namespace platform::sim
