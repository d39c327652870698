// Linux monitors: the connected DRM connectors are the display monitors; behind each are
// the laptop panel's backlight (sysfs, or logind when sysfs is not writable) and the
// DDC/CI display on the connector's I2C bus (libddcutil).
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/monitors/linux/ddc_waits.h"
#include "platform/monitors/linux/ddc_worker.h"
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
  // How long the backend, as it goes, waits for the sets still under way.
  int ddcEndWaitMs = 1000;
};

// What one range read of a DDC/CI monitor came to, with every wait it tried.
struct DdcRangeRead {
  DdcOutcome outcome = DdcOutcome::failed;  // noReply: no reply even with the longest wait
  int status = 0;                           // the last exchange's
  std::uint32_t current = 0, maximum = 0;
  std::size_t keep = 0;  // the wait step to keep, when it answered
};

// The DDC/CI exchanges run on one worker thread per bus (ddc_worker.h): a set is handed
// to the monitor's bus and SetMonitorBrightness returns at once; the first range reads of
// monitors on different buses run side by side; the displays may be detected on a thread
// of their own from the program's start (StartDetection). The walk's calls and their
// order are those of a backend that does everything at once.
class LinuxMonitors final : public Monitors {
 public:
  // `ddcWaitsFile`: where the waits that slow DDC/CI monitors need are kept between runs;
  // none keeps them for the run only. The program keeps them in its state folder.
  explicit LinuxMonitors(LinuxMonitorsConfig config = {},
                         std::optional<std::string> ddcWaitsFile = std::nullopt);
  // Waits for the sets still under way, the config's ddcEndWaitMs at most; past that
  // their threads are let go.
  ~LinuxMonitors() override;

  // Detects the DDC/CI displays on a thread of its own from now on (libddcutil 1.4; 2.x
  // only loads here); the first walk waits for it only if it is not done by then.
  void StartDetection() override;
  // Waits until the detection started early is done, then until every set handed to a
  // bus (and every session closed after one) is done, `timeoutMs` at most.
  void FinishPendingSets(int timeoutMs = -1) override;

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
  // A backlight is read before every set (a file), a DDC/CI display paced: its read is
  // queued on its bus's worker after the sets handed off before it, and a read that finds
  // a change holds the sets queued after it until the result is taken. A read that fails
  // gives nothing and writes nothing.
  LevelReads LevelReadsOf(PhysicalHandle monitor) override;
  int ReadLevel(PhysicalHandle monitor, bool start, LevelReading* reading) override;

  // The current level and maximum of a DDC/CI monitor, as a read on its bus's worker
  // gives them.
  struct DdcLevel {
    bool ok = false;
    std::uint32_t current = 0, maximum = 0;
  };

 private:
  // An open session with one DDC/CI display, shared by the monitor records that use it
  // and by the jobs queued on its bus. The records release it; when none holds it, it is
  // closed on its bus after the jobs queued before, unless a record takes it again first.
  struct DdcSlot {
    std::mutex mutex;  // closing, closed and ticket
    DdcSession session;
    int bus = -1;
    std::vector<std::uint8_t> edid;
    bool closing = false;  // its close is queued
    bool closed = false;
    std::uint64_t ticket = 0;  // which release's close may close it
    // Main thread only: the records that hold it, and whether a hold is a read's made
    // ahead of the walk, passed to the first record that takes the slot.
    int users = 0;
    bool heldAhead = false;
    // The first range read, started ahead of the walk; taken by the first range query.
    std::optional<std::future<DdcRangeRead>> range;
  };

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
    std::shared_ptr<DdcSlot> ddcSlot;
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
    // The displays whose session could not be opened for a read ahead, with the status:
    // not opened again in this walk, and reported when their records are made.
    std::map<const DdcDisplay*, int> openFailed;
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
  // The key the level last set on a monitor is kept by, across its handles.
  static std::string levelKey(const Open& open);
  // The wait step a monitor's exchanges start with.
  std::size_t ddcStep(const std::string& identity);
  // A session with the display: the one still open for it, or a new one (empty on
  // failure, with the status in `status`; reported unless `quiet`).
  std::shared_ptr<DdcSlot> acquireSlot(const DdcDisplay& display, int* status, bool quiet);
  void releaseSlot(const std::shared_ptr<DdcSlot>& slot);
  // The holds of the reads ahead that no record took in the walk.
  void releaseHeldAhead();
  // Closes every session on its bus after what is queued there, and waits for it (before
  // a redetection).
  void closeAllSlots();
  // Starts the range read of every DDC/CI display of the walk not read yet in this run,
  // each on its bus, so that reads on different buses go side by side. Within a walk
  // only: the sessions it opens are held to the walk's end at most.
  void readRangesAhead();
  // The read of the range on the slot's bus, starting with wait `step`.
  std::future<DdcRangeRead> queueRangeRead(const std::shared_ptr<DdcSlot>& slot, std::size_t step);
  void awaitDetection();
  // The sleep multiplier the first detection needs for the connected monitors.
  double detectionMultiplier(const std::vector<DrmConnector>& connectors);

  SysfsTree m_sysfs;
  // Shared with the jobs on the buses, which may outlive the backend at the program's end.
  std::shared_ptr<DdcutilDisplays> m_ddcutil;
  // Shared with a backlight write handed off behind the DDC/CI sets before it.
  std::shared_ptr<LogindBrightness> m_logind;
  std::string m_devRoot;
  int m_ddcEndWaitMs;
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
  // The level this run last set on each monitor (levelKey), as it was written or handed
  // to its bus.
  std::map<std::string, std::uint32_t> m_lastSet;
  // A DDC/CI monitor's level read under way on its bus (levelKey), the level last set when
  // it was queued, and whether the sets after it are held.
  struct PacedRead {
    std::future<DdcLevel> result;
    std::int64_t lastSet = -1;
    std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);
  };
  std::map<std::string, PacedRead> m_pacedReads;
  // The backlight writes handed to a thread behind DDC/CI sets, by device, until done.
  std::map<std::string, std::shared_future<void>> m_backlightWrites;
  std::vector<std::shared_ptr<DdcSlot>> m_slots;  // the sessions open or closing
  // The sets handed off and not known to be done; a backlight write made while there
  // are any waits for them (on a thread of its own), so that the monitors are set in the
  // walk's order, as they always were.
  std::vector<std::shared_future<void>> m_pendingSets;
  std::set<std::string> m_rangesAhead;  // identities whose range was read ahead
  bool m_inWalk = false;                // EnumDisplayMonitors is calling back
  std::thread m_detection;              // the detection started early
  std::unique_ptr<DdcBusWorkers> m_workers;
};

}  // namespace platform
