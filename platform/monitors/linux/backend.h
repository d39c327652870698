// Linux monitors: the connected DRM connectors are the display monitors; behind each are
// the laptop panel's backlight (sysfs, or logind when sysfs is not writable) and the
// DDC/CI display on the connector's I2C bus (libddcutil).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/monitors/linux/ddc_waits.h"
#include "platform/monitors/linux/ddcutil.h"
#include "platform/monitors/linux/drm.h"
#include "platform/monitors/linux/logind.h"
#include "platform/monitors/linux/sysfs.h"
#include "platform/monitors/monitors.h"

namespace platform {

// Where the backend finds the system. The program uses the defaults; tests point each
// part at a double.
struct LinuxMonitorsConfig {
  std::string sysfsRoot = "/sys";
  std::vector<std::string> ddcutilLibraries = defaultDdcutilLibraries();
  std::string logindBus;         // empty: the system bus
  std::string devRoot = "/dev";  // where the i2c-dev nodes are
};

class LinuxMonitors final : public Monitors {
 public:
  // `ddcWaitsFile`: where the waits that slow DDC/CI monitors need are kept between runs;
  // none keeps them for the run only. The program keeps them in its state folder.
  explicit LinuxMonitors(LinuxMonitorsConfig config = {},
                         std::optional<std::string> ddcWaitsFile = std::nullopt);
  ~LinuxMonitors() override;

  int EnumDisplayMonitors(MonitorEnumCallback proc, void* datum) override;
  int GetNumberOfPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t* count) override;
  int GetPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t count,
                                      PHYSICAL_MONITOR* monitors) override;
  int DestroyPhysicalMonitors(std::uint32_t count, PHYSICAL_MONITOR* monitors) override;
  int GetMonitorBrightness(PhysicalHandle monitor, std::uint32_t* minimum, std::uint32_t* current,
                           std::uint32_t* maximum) override;
  int SetMonitorBrightness(PhysicalHandle monitor, std::uint32_t brightness) override;

  // "DP-1, i2c-3" for a DDC/CI display, "eDP-1, intel_backlight" for a backlight.
  std::string PhysicalMonitorLocation(PhysicalHandle monitor) override;
  // The connected connectors of the last enumeration behind which no physical monitor
  // can be driven, and the DDC/CI displays found that could not be opened. Each is
  // written to standard error once per run ("monitors: <location> "<name>": <reason>").
  std::vector<UnreachableMonitor> UnreachableMonitors() override;
  // A backlight is read before every set (a file), a DDC/CI display paced. A DDC/CI read
  // is made at once, on the caller's thread, between its sets; a read that fails gives
  // nothing and writes nothing.
  LevelReads LevelReadsOf(PhysicalHandle monitor) override;
  int ReadLevel(PhysicalHandle monitor, bool start, LevelReading* reading) override;

 private:
  // A physical monitor behind a connector: a backlight device or a DDC/CI display.
  struct Candidate {
    std::string backlight;            // the device name, or empty
    const DdcDisplay* ddc = nullptr;  // or the display
    std::string description;
    std::string location;
  };
  struct Open {
    std::string location;
    std::string backlight;
    DdcSession ddcSession;
    // For a DDC/CI display: its bus and EDID, by which its session is found again after
    // the displays are detected anew.
    bool ddc = false;
    int ddcBus = -1;
    std::vector<std::uint8_t> ddcEdid;
    std::string ddcIdentity;  // the EDID's, by which its waits are kept
    std::string description;
  };
  // What one request reads of the system: the connected connectors, read once when the
  // enumeration starts, and which DDC/CI displays are behind each (found on first need).
  struct Walk {
    std::vector<DrmConnector> connectors;
    std::unordered_map<MonitorHandle, std::size_t> byHandle;  // index in connectors
    std::optional<std::vector<std::vector<const DdcDisplay*>>> ddcByConnector;
    // Found with ddcByConnector: the connectors behind which nothing can be driven; then
    // the displays of this walk that could not be opened.
    std::vector<UnreachableMonitor> unreachable;
  };

  bool candidatesOf(MonitorHandle monitor, std::vector<Candidate>& candidates);
  const std::vector<const DdcDisplay*>& ddcDisplaysOf(std::size_t connector);
  // The unreachable connectors of this walk, into m_walk.unreachable.
  void findUnreachable();
  // Why nothing behind `connector` (on `bus`, -1 for none) answers DDC/CI; `invalid` is
  // the display libddcutil found there but cannot talk to, if any.
  std::string unreachableReason(const DrmConnector& connector, int bus, const DdcDisplay* invalid);
  // Adds one to the walk's list, and writes its line unless this run has written it.
  void addUnreachable(UnreachableMonitor monitor);
  MonitorHandle handleOf(const std::string& directory);
  // When the connected connectors (or their EDIDs) are not the last walk's, a DDC/CI
  // monitor may have come or gone: libddcutil detects its displays again. The sessions
  // held are closed first; those of displays still there are opened again, those of
  // displays that went stay closed (their reads and sets fail).
  void redetectIfConnectorsChanged();
  // The DDC/CI monitor's range: read with the wait remembered for it, tried again with
  // longer ones while it does not answer in time; the wait that worked is remembered.
  bool readDdcRange(Open& open, std::uint32_t& current, std::uint32_t& maximum);
  // The level a DDC/CI monitor has now: one read with the wait in use for it.
  bool readDdcLevel(const Open& open, std::uint32_t& current, std::uint32_t& maximum);
  // The key the level last set on a monitor is kept by, across its handles.
  static std::string levelKey(const Open& open);

  SysfsTree m_sysfs;
  DdcutilDisplays m_ddcutil;
  LogindBrightness m_logind;
  std::string m_devRoot;
  std::set<std::string> m_reported;  // the unreachable monitors' lines written so far
  // Why each unreachable connector (its directory and EDID) is, until the connectors change.
  std::map<std::string, std::string> m_reasons;
  std::map<std::string, MonitorHandle> m_displayHandles;
  Walk m_walk;
  std::optional<std::vector<std::string>> m_connected;  // the last walk's connectors, EDIDs
  MonitorHandle m_nextDisplay = 0x10001;
  std::map<PhysicalHandle, Open> m_open;
  PhysicalHandle m_nextPhysical = 1;
  DdcWaits m_ddcWaits;
  // The wait step in use for each monitor this run (by identity), and the monitors whose
  // failed range read has been reported.
  std::map<std::string, std::size_t> m_ddcSteps;
  std::vector<std::string> m_ddcUnanswered;
  // The level this run last set on each monitor (levelKey), as it was written.
  std::map<std::string, std::uint32_t> m_lastSet;
};

}  // namespace platform
