#include "platform/monitors/linux/backend.h"

#include <ddcutil_status_codes.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <numeric>
#include <string_view>

#include "platform/monitors/linux/backlight.h"
#include "platform/monitors/linux/edid.h"
#include "platform/os/report.h"
#include "platform/os/retry.h"

namespace platform {

namespace {

// The first 128 bytes of both EDIDs are present and the same.
bool sameBaseBlock(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  constexpr std::size_t kBase = 128;
  if (a.size() < kBase || b.size() < kBase) return false;
  if (std::all_of(a.begin(), a.begin() + kBase, [](std::uint8_t c) { return c == 0; }))
    return false;
  return std::equal(a.begin(), a.begin() + kBase, b.begin());
}

bool onBuses(const DdcDisplay& display, const DrmConnector& connector) {
  return display.i2cBus >= 0 && std::find(connector.i2cBuses.begin(), connector.i2cBuses.end(),
                                          display.i2cBus) != connector.i2cBuses.end();
}

// The DDC/CI displays behind each connector: those on its I2C buses, and a display that
// is on no connector's bus (a driver whose buses are not under DRM, a USB monitor) behind
// the first connector whose EDID is the display's.
std::vector<std::vector<const DdcDisplay*>> ddcDisplaysByConnector(
    const std::vector<DdcDisplay>& displays, const std::vector<DrmConnector>& connectors) {
  std::vector<std::vector<const DdcDisplay*>> out(connectors.size());
  for (const DdcDisplay& display : displays) {
    bool onAnyBus = false;
    for (std::size_t c = 0; c < connectors.size(); ++c) {
      if (!onBuses(display, connectors[c])) continue;
      out[c].push_back(&display);
      onAnyBus = true;
    }
    if (onAnyBus) continue;
    for (std::size_t c = 0; c < connectors.size(); ++c) {
      if (!sameBaseBlock(display.edid, connectors[c].edid)) continue;
      out[c].push_back(&display);
      break;
    }
  }
  return out;
}

// libddcutil's display numbers for displays it found but cannot talk to.
constexpr int kDispnoBusy = -4;
constexpr int kDispnoDdcDisabled = -5;

// A base block with the EDID header whose bytes add up to 0 modulo 256.
bool validEdid(const std::vector<std::uint8_t>& edid) {
  constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (edid.size() < 128 || !std::equal(std::begin(kHeader), std::end(kHeader), edid.begin()))
    return false;
  return std::accumulate(edid.begin(), edid.begin() + 128, 0u) % 256 == 0;
}

// Whether `folder` has an i2c-dev node ("i2c-N") at all.
bool hasI2cNodes(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir))
    if (std::string_view(entry->d_name).starts_with("i2c-")) {
      found = true;
      break;
    }
  ::closedir(dir);
  return found;
}

// 0 when the node opens for reading and writing (as libddcutil opens it), else the errno.
int openError(const std::string& node) {
  const int fd = os::retryOnEintr([&] { return ::open(node.c_str(), O_RDWR | O_CLOEXEC); });
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

void fillDescription(const std::string& text, wchar_t* out) {
  std::fill(out, out + kPhysicalMonitorDescriptionSize, L'\0');
  const std::size_t n = std::min<std::size_t>(text.size(), kPhysicalMonitorDescriptionSize - 1);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
}

}  // namespace

LinuxMonitors::LinuxMonitors(LinuxMonitorsConfig config, std::optional<std::string> ddcWaitsFile)
    : m_sysfs(std::move(config.sysfsRoot)),
      m_ddcutil(std::make_shared<DdcutilDisplays>(std::move(config.ddcutilLibraries))),
      m_logind(std::make_shared<LogindBrightness>(std::move(config.logindBus))),
      m_devRoot(std::move(config.devRoot)),
      m_ddcEndWaitMs(config.ddcEndWaitMs),
      m_ddcWaits(std::move(ddcWaitsFile)) {
  m_workers = std::make_unique<DdcBusWorkers>([ddcutil = m_ddcutil] { ddcutil->prepareThread(); });
}

// Sessions the caller never destroyed are closed with the backend, once the sets handed
// off are done. A set still under way after the bounded wait (a monitor that holds its
// bus) is left to finish on its own as the program ends: what it uses is its own.
LinuxMonitors::~LinuxMonitors() {
  awaitDetection();
  if (!m_workers->wait(DdcBusWorkers::Clock::now() + std::chrono::milliseconds(m_ddcEndWaitMs))) {
    m_workers->abandon();
    return;
  }
  closeAllSlots();
}

void LinuxMonitors::StartDetection() {
  if (m_detection.joinable() || m_ddcutil->detected()) return;
  m_ddcutil->setDetectionMultiplier(detectionMultiplier(connectedDrmConnectors(m_sysfs)));
  // Loaded here, where standard output may still be turned aside while it loads.
  m_ddcutil->prepare();
  // 2.x detects on threads of the library's own, whose messages go to standard output
  // whatever this thread asks for: it detects in the walk, standard output turned aside
  // meanwhile, and its detection runs the displays side by side there.
  if (m_ddcutil->generation() >= 2) return;
  m_detection = std::thread([ddcutil = m_ddcutil] { ddcutil->detectInBackground(); });
}

void LinuxMonitors::awaitDetection() {
  if (m_detection.joinable()) m_detection.join();
}

void LinuxMonitors::FinishPendingSets(int timeoutMs) {
  awaitDetection();
  if (timeoutMs < 0)
    m_workers->wait();
  else
    m_workers->wait(DdcBusWorkers::Clock::now() + std::chrono::milliseconds(timeoutMs));
}

double LinuxMonitors::detectionMultiplier(const std::vector<DrmConnector>& connectors) {
  // A connected monitor whose replies were found slow in an earlier run is detected with
  // the wait kept for it, which it would not answer without.
  double multiplier = kDdcWaitSteps[0];
  for (const DrmConnector& connector : connectors) {
    const std::string identity = edidIdentity(connector.edid.data(), connector.edid.size());
    if (!identity.empty())
      multiplier = std::max(multiplier, kDdcWaitSteps[m_ddcWaits.step(identity)]);
  }
  return multiplier;
}

std::size_t LinuxMonitors::ddcStep(const std::string& identity) {
  const auto known = m_ddcSteps.find(identity);
  return known != m_ddcSteps.end() ? known->second : m_ddcWaits.step(identity);
}

std::shared_ptr<LinuxMonitors::DdcSlot> LinuxMonitors::acquireSlot(const DdcDisplay& display,
                                                                   int* status, bool quiet) {
  if (status) *status = 0;
  // A session still open for the display (its close queued behind a set, or not) is
  // taken again: opening a second one would wait for the first to close.
  std::erase_if(m_slots, [](const std::shared_ptr<DdcSlot>& slot) {
    const std::lock_guard lock(slot->mutex);
    return slot->closed;
  });
  for (const std::shared_ptr<DdcSlot>& slot : m_slots) {
    if (slot->bus != display.i2cBus || slot->edid != display.edid) continue;
    const std::lock_guard lock(slot->mutex);
    if (slot->closed) continue;
    slot->closing = false;
    ++slot->ticket;  // a close queued before stays undone
    if (slot->heldAhead)
      slot->heldAhead = false;
    else
      ++slot->users;
    return slot;
  }
  // Opened on the bus's thread, as every exchange and the close are: libddcutil 1.4 ties
  // an open display to the thread that opened it.
  const auto [session, opened] = m_workers
                                     ->call(display.i2cBus,
                                            [ddcutil = m_ddcutil, display, quiet] {
                                              int result = 0;
                                              const DdcSession session =
                                                  ddcutil->open(display, &result, quiet);
                                              return std::pair(session, result);
                                            })
                                     .get();
  if (status) *status = opened;
  if (!session) return nullptr;
  auto slot = std::make_shared<DdcSlot>();
  slot->session = session;
  slot->bus = display.i2cBus;
  slot->edid = display.edid;
  slot->users = 1;
  m_slots.push_back(slot);
  return slot;
}

void LinuxMonitors::releaseSlot(const std::shared_ptr<DdcSlot>& slot) {
  if (!slot || --slot->users > 0) return;
  slot->range.reset();
  std::uint64_t ticket = 0;
  {
    const std::lock_guard lock(slot->mutex);
    slot->closing = true;
    ticket = ++slot->ticket;
  }
  // Closed after the jobs queued before it, unless the slot was taken again meanwhile (a
  // later release queues a close of its own).
  m_workers->post(slot->bus, [ddcutil = m_ddcutil, slot, ticket] {
    const std::lock_guard lock(slot->mutex);
    if (!slot->closing || slot->closed || slot->ticket != ticket) return;
    ddcutil->close(slot->session);
    slot->closed = true;
  });
}

void LinuxMonitors::releaseHeldAhead() {
  for (const std::shared_ptr<DdcSlot>& slot : std::vector(m_slots))
    if (slot->heldAhead) {
      slot->heldAhead = false;
      releaseSlot(slot);
    }
}

void LinuxMonitors::closeAllSlots() {
  for (const std::shared_ptr<DdcSlot>& slot : m_slots)
    m_workers->post(slot->bus, [ddcutil = m_ddcutil, slot] {
      const std::lock_guard lock(slot->mutex);
      if (slot->closed) return;
      ddcutil->close(slot->session);
      slot->closed = true;
    });
  m_workers->wait();
  m_slots.clear();
}

namespace {

// The worker of the backlight writes made while DDC/CI sets are under way (no I2C bus
// has this number).
constexpr int kBacklightThread = -1000;

// The range read of a DDC/CI monitor, on its bus's thread: with the wait of step `first`,
// then with longer ones while it does not answer in time.
DdcRangeRead readRangeWithWaits(DdcutilDisplays& ddcutil, DdcSession session, int bus,
                                std::size_t first) {
  DdcRangeRead read;
  const auto attempt = [&](std::size_t step, std::uint32_t& now, std::uint32_t& top) {
    ddcutil.setSleepMultiplier(session, kDdcWaitSteps[step]);
    const DdcBusLock lock = ddcutil.lockBus(bus);
    return ddcutil.readBrightness(session, now, top, true, &read.status);
  };
  for (std::size_t step = first; step < kDdcWaitStepCount; ++step) {
    read.outcome = attempt(step, read.current, read.maximum);
    if (read.outcome == DdcOutcome::failed) return read;
    if (read.outcome != DdcOutcome::ok) continue;
    // A monitor goes on preparing the reply to a request sent again while it is not
    // ready, so a read that succeeds after shorter waits failed had the time of those
    // too. The wait to keep is one that suffices from the request on: fresh reads tell,
    // each after a read with the longest wait has ended the request a failed one left.
    read.keep = step;
    if (step > first) {
      std::uint32_t now = 0, top = 0;
      while (read.keep + 1 < kDdcWaitStepCount && attempt(read.keep, now, top) != DdcOutcome::ok) {
        ++read.keep;
        if (attempt(kDdcWaitStepCount - 1, now, top) != DdcOutcome::ok) break;
      }
    }
    read.outcome = DdcOutcome::ok;
    return read;
  }
  read.outcome = DdcOutcome::noReply;
  return read;
}

}  // namespace

std::future<DdcRangeRead> LinuxMonitors::queueRangeRead(const std::shared_ptr<DdcSlot>& slot,
                                                        std::size_t step) {
  return m_workers->call(
      slot->bus,
      [ddcutil = m_ddcutil, slot, step] {
        return readRangeWithWaits(*ddcutil, slot->session, slot->bus, step);
      },
      reinterpret_cast<std::uintptr_t>(slot.get()));
}

void LinuxMonitors::readRangesAhead() {
  if (!m_inWalk) return;
  for (std::size_t c = 0; c < m_walk.connectors.size(); ++c) {
    for (const DdcDisplay* display : (*m_walk.ddcByConnector)[c]) {
      std::string identity = edidIdentity(display->edid.data(), display->edid.size());
      if (identity.empty()) identity = "bus:" + std::to_string(display->i2cBus);
      if (m_rangesAhead.count(identity)) continue;
      // A session in use already is read when its range is asked for.
      if (std::any_of(m_slots.begin(), m_slots.end(), [&](const auto& slot) {
            return slot->bus == display->i2cBus && slot->edid == display->edid;
          }))
        continue;
      int status = 0;
      std::shared_ptr<DdcSlot> slot = acquireSlot(*display, &status, true);
      if (!slot) {
        m_walk.openFailed.emplace(display, status);
        continue;
      }
      m_rangesAhead.insert(identity);
      // Its one hold passes to the first record made of the display.
      slot->heldAhead = true;
      slot->range = queueRangeRead(slot, ddcStep(identity));
    }
  }
}

MonitorHandle LinuxMonitors::handleOf(const std::string& directory) {
  const auto [it, added] = m_displayHandles.try_emplace(directory, m_nextDisplay);
  if (added) ++m_nextDisplay;
  return it->second;
}

int LinuxMonitors::EnumDisplayMonitors(MonitorEnumCallback proc, void* datum) {
  if (!proc) return 0;
  awaitDetection();
  m_walk = Walk{connectedDrmConnectors(m_sysfs), {}, std::nullopt, {}, {}};
  for (std::size_t i = 0; i < m_walk.connectors.size(); ++i)
    m_walk.byHandle.emplace(handleOf(m_walk.connectors[i].directory), i);
  redetectIfConnectorsChanged();
  // The callback may query the backend; it reads this walk, which stays as it is.
  m_inWalk = true;
  for (const DrmConnector& connector : m_walk.connectors) {
    MonitorRect rect{0, 0, connector.width, connector.height};
    if (!proc(handleOf(connector.directory), 0, &rect, datum)) break;
  }
  m_inWalk = false;
  releaseHeldAhead();
  return 1;
}

void LinuxMonitors::redetectIfConnectorsChanged() {
  // Each connector with its EDID: a monitor swapped for another on the same connector
  // between two requests counts as a change too.
  std::vector<std::string> connected;
  connected.reserve(m_walk.connectors.size());
  for (const DrmConnector& connector : m_walk.connectors)
    connected.push_back(connector.directory + '\0' +
                        std::string(connector.edid.begin(), connector.edid.end()));
  const bool changed = m_connected && *m_connected != connected;
  m_connected = std::move(connected);
  if (changed) m_reasons.clear();
  if (!changed || !m_ddcutil->detected()) return;

  closeAllSlots();
  for (auto& [handle, open] : m_open) open.ddcSlot = nullptr;
  m_ddcutil->redetect();
  for (auto& [handle, open] : m_open) {
    if (!open.ddc) continue;
    for (const DdcDisplay& display : m_ddcutil->displays())
      if (display.i2cBus == open.ddcBus && display.edid == open.ddcEdid) {
        open.ddcSlot = acquireSlot(display, nullptr, false);
        break;
      }
  }
}

const std::vector<const DdcDisplay*>& LinuxMonitors::ddcDisplaysOf(std::size_t connector) {
  if (!m_walk.ddcByConnector) {
    awaitDetection();
    // Before the first detection: a connected monitor whose replies were found slow in an
    // earlier run is detected with the wait kept for it, which it would not answer without.
    if (!m_ddcutil->detected())
      m_ddcutil->setDetectionMultiplier(detectionMultiplier(m_walk.connectors));
    m_walk.ddcByConnector = ddcDisplaysByConnector(m_ddcutil->displays(), m_walk.connectors);
    // A monitor libddcutil gave up on may only be slower than its waits: it is detected
    // again with longer ones (while no session is open, as a redetection needs).
    if (m_open.empty()) {
      const std::vector<std::vector<const DdcDisplay*>> invalid =
          ddcDisplaysByConnector(m_ddcutil->invalidDisplays(), m_walk.connectors);
      std::vector<int> buses;
      for (std::size_t c = 0; c < m_walk.connectors.size(); ++c) {
        const DrmConnector& connector = m_walk.connectors[c];
        // A laptop's panel has its backlight, and libddcutil never asks it for DDC/CI.
        if (!(*m_walk.ddcByConnector)[c].empty() || connector.name.starts_with("eDP") ||
            connector.name.starts_with("LVDS") || connector.name.starts_with("DSI") ||
            !backlightsOfConnector(m_sysfs, m_walk.connectors, connector).empty())
          continue;
        for (const DdcDisplay* display : invalid[c]) buses.push_back(display->i2cBus);
      }
      if (m_ddcutil->wouldDetectSlowAgain(buses)) {
        closeAllSlots();
        if (m_ddcutil->detectSlowAgain(buses))
          m_walk.ddcByConnector = ddcDisplaysByConnector(m_ddcutil->displays(), m_walk.connectors);
      }
    }
    findUnreachable();
    readRangesAhead();
  }
  return (*m_walk.ddcByConnector)[connector];
}

void LinuxMonitors::findUnreachable() {
  const std::vector<std::vector<const DdcDisplay*>> invalid =
      ddcDisplaysByConnector(m_ddcutil->invalidDisplays(), m_walk.connectors);
  for (std::size_t c = 0; c < m_walk.connectors.size(); ++c) {
    const DrmConnector& connector = m_walk.connectors[c];
    // A panel lit by its backlight, or a display that answers DDC/CI, can be driven.
    if (!(*m_walk.ddcByConnector)[c].empty() ||
        !backlightsOfConnector(m_sysfs, m_walk.connectors, connector).empty())
      continue;
    const DdcDisplay* display = invalid[c].empty() ? nullptr : invalid[c].front();
    const int bus = display && display->i2cBus >= 0 ? display->i2cBus
                    : connector.i2cBuses.empty()    ? -1
                                                    : connector.i2cBuses.front();
    std::string name = edidMonitorName(connector.edid.data(), connector.edid.size());
    if (name.empty() && display) name = edidMonitorName(display->edid.data(), display->edid.size());
    // Found once until the connectors change: finding out may cost a read on the bus.
    const std::string key =
        connector.directory + '\0' + std::string(connector.edid.begin(), connector.edid.end());
    auto reason = m_reasons.find(key);
    if (reason == m_reasons.end())
      reason = m_reasons.emplace(key, unreachableReason(connector, bus, display)).first;
    addUnreachable(
        {connector.name + (bus >= 0 ? ", i2c-" + std::to_string(bus) : ""), name, reason->second});
  }
}

std::string LinuxMonitors::unreachableReason(const DrmConnector& connector, int bus,
                                             const DdcDisplay* invalid) {
  // The bus first: libddcutil 2 lists a display from the connector's EDID even when its
  // bus can't be opened.
  if (bus < 0 && !invalid) return "the connector has no I2C bus";
  if (bus >= 0) {
    if (!hasI2cNodes(m_devRoot))
      return "no " + m_devRoot + "/i2c-* devices: load the i2c-dev module (modprobe i2c-dev)";
    const std::string node = m_devRoot + "/i2c-" + std::to_string(bus);
    if (const int error = openError(node); error != 0) {
      if (error == EACCES || error == EPERM)
        return node +
               ": permission denied: add yourself to the i2c group (or install "
               "ddcutil's udev rule) and log in again";
      return node + ": " + os::errnoText(error);
    }
  }
  // libddcutil read the EDID and found no DDC/CI behind it.
  if (invalid) {
    if (invalid->dispno == kDispnoBusy)
      return "the bus is busy: another driver (ddcci?) holds the DDC/CI address";
    if (invalid->dispno == kDispnoDdcDisabled)
      return "DDC/CI is disabled for this monitor in ddcutil's configuration";
    return "DDC/CI does not answer (" + m_ddcutil->statusText(m_ddcutil->whyInvalid(*invalid)) +
           "): is DDC/CI switched on in the monitor's menu?";
  }
  if (connector.edid.empty()) return "no EDID: the monitor does not answer on its DDC bus";
  if (!validEdid(connector.edid)) return "the monitor's EDID is not valid";
  if (!m_ddcutil->loaded()) return "libddcutil could not be loaded";
  return "libddcutil found no display on the bus";
}

void LinuxMonitors::addUnreachable(UnreachableMonitor monitor) {
  std::string what = monitor.location;
  if (!monitor.description.empty()) what += " \"" + monitor.description + '"';
  if (m_reported.insert(what + '\0' + monitor.reason).second)
    os::reportFailure("monitors", what, monitor.reason);
  m_walk.unreachable.push_back(std::move(monitor));
}

std::vector<UnreachableMonitor> LinuxMonitors::UnreachableMonitors() {
  // Nothing asked for the DDC/CI displays yet: detecting them tells.
  if (!m_walk.ddcByConnector && !m_walk.connectors.empty()) ddcDisplaysOf(0);
  return m_walk.unreachable;
}

std::string LinuxMonitors::PhysicalMonitorLocation(PhysicalHandle monitor) {
  const auto it = m_open.find(monitor);
  return it == m_open.end() ? std::string() : it->second.location;
}

bool LinuxMonitors::candidatesOf(MonitorHandle monitor, std::vector<Candidate>& candidates) {
  const auto known = m_walk.byHandle.find(monitor);
  if (known == m_walk.byHandle.end()) return false;
  const DrmConnector* connector = &m_walk.connectors[known->second];
  // Unplugged since the enumeration: one file tells.
  if (!drmConnectorConnected(m_sysfs, connector->directory)) return false;

  const std::string edidName = edidMonitorName(connector->edid.data(), connector->edid.size());
  for (const std::string& device : backlightsOfConnector(m_sysfs, m_walk.connectors, *connector))
    candidates.push_back({device, nullptr, edidName.empty() ? connector->name : edidName,
                          connector->name + ", " + device});
  for (const DdcDisplay* display : ddcDisplaysOf(known->second)) {
    std::string name = edidName;
    if (name.empty()) name = edidMonitorName(display->edid.data(), display->edid.size());
    candidates.push_back(
        {{},
         display,
         name.empty() ? connector->name : name,
         connector->name + (display->i2cBus >= 0 ? ", i2c-" + std::to_string(display->i2cBus)
                                                 : std::string(", USB"))});
  }
  return true;
}

int LinuxMonitors::GetNumberOfPhysicalMonitorsFromHMONITOR(MonitorHandle monitor,
                                                           std::uint32_t* count) {
  std::vector<Candidate> candidates;
  if (!count || !candidatesOf(monitor, candidates)) return 0;
  *count = static_cast<std::uint32_t>(candidates.size());
  return 1;
}

int LinuxMonitors::GetPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t count,
                                                   PHYSICAL_MONITOR* monitors) {
  std::vector<Candidate> candidates;
  if (!monitors || !candidatesOf(monitor, candidates) || candidates.size() != count) return 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Candidate& candidate = candidates[i];
    Open open{candidate.location,   candidate.backlight, {}, false, -1, {}, {},
              candidate.description};
    // A display that can't be opened keeps its record; its reads and sets then fail, as
    // for a monitor that does not answer.
    if (candidate.ddc) {
      int status = 0;
      // One that could not be opened for its read ahead is not tried again in this walk.
      const auto failed = m_walk.openFailed.find(candidate.ddc);
      if (failed != m_walk.openFailed.end()) {
        status = failed->second;
        m_ddcutil->reportStatus("ddca_open_display2", status);
      } else {
        open.ddcSlot = acquireSlot(*candidate.ddc, &status, false);
      }
      if (!open.ddcSlot)
        addUnreachable({candidate.location, candidate.description,
                        "ddca_open_display2: " + m_ddcutil->statusText(status)});
      open.ddc = true;
      open.ddcBus = candidate.ddc->i2cBus;
      open.ddcEdid = candidate.ddc->edid;
      open.ddcIdentity = edidIdentity(open.ddcEdid.data(), open.ddcEdid.size());
      // No EDID to tell it by: its waits are kept for its bus, for this run only (the
      // ':' is no identity's, so the file never takes it).
      if (open.ddcIdentity.empty()) open.ddcIdentity = "bus:" + std::to_string(open.ddcBus);
    }
    const PhysicalHandle handle = m_nextPhysical++;
    m_open.emplace(handle, std::move(open));
    monitors[i].hPhysicalMonitor = handle;
    fillDescription(candidate.description, monitors[i].szPhysicalMonitorDescription);
  }
  return 1;
}

int LinuxMonitors::DestroyPhysicalMonitors(std::uint32_t count, PHYSICAL_MONITOR* monitors) {
  if (!monitors) return 0;
  int ok = 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto it = m_open.find(monitors[i].hPhysicalMonitor);
    if (it == m_open.end()) {
      ok = 0;
      continue;
    }
    releaseSlot(it->second.ddcSlot);
    m_open.erase(it);
  }
  return ok;
}

int LinuxMonitors::GetMonitorBrightness(PhysicalHandle monitor, std::uint32_t* minimum,
                                        std::uint32_t* current, std::uint32_t* maximum) {
  const auto it = m_open.find(monitor);
  if (it == m_open.end() || !minimum || !current || !maximum) return 0;
  std::uint32_t now = 0, top = 0;
  if (!it->second.backlight.empty()) {
    BacklightRange range;
    if (!readBacklightRange(m_sysfs, it->second.backlight, range)) return 0;
    now = range.current;
    top = range.maximum;
  } else if (!readDdcRange(it->second, now, top)) {
    return 0;
  }
  *minimum = 0;
  *current = now;
  *maximum = top;
  return 1;
}

bool LinuxMonitors::readDdcRange(Open& open, std::uint32_t& current, std::uint32_t& maximum) {
  if (!open.ddcSlot) return false;
  // The read made ahead, if there is one; else one now, on the monitor's bus after what
  // is queued there.
  std::future<DdcRangeRead> pending = open.ddcSlot->range
                                          ? std::move(*open.ddcSlot->range)
                                          : queueRangeRead(open.ddcSlot, ddcStep(open.ddcIdentity));
  open.ddcSlot->range.reset();
  const DdcRangeRead read = pending.get();
  if (read.outcome == DdcOutcome::failed) {
    m_ddcutil->reportStatus("ddca_get_non_table_vcp_value", read.status);
    return false;
  }
  if (read.outcome == DdcOutcome::ok) {
    current = read.current;
    maximum = read.maximum;
    m_ddcSteps[open.ddcIdentity] = read.keep;
    m_ddcWaits.remember(open.ddcIdentity, read.keep);
    return true;
  }
  // Still nothing: the caller takes its fallback range. The longest wait stays in use
  // for the run (a monitor that woke up late answers the sets with it).
  m_ddcSteps[open.ddcIdentity] = kDdcWaitStepCount - 1;
  if (std::find(m_ddcUnanswered.begin(), m_ddcUnanswered.end(), open.ddcIdentity) ==
      m_ddcUnanswered.end()) {
    m_ddcUnanswered.push_back(open.ddcIdentity);
    std::fprintf(stderr,
                 "ddcutil: %s: no reply to the brightness read (%s), even with waits for "
                 "%d ms replies; its range is not known\n",
                 open.description.c_str(), m_ddcutil->statusName(read.status).c_str(),
                 kDdcLongestReplyMs);
  }
  return false;
}

int LinuxMonitors::SetMonitorBrightness(PhysicalHandle monitor, std::uint32_t brightness) {
  const auto it = m_open.find(monitor);
  if (it == m_open.end()) return 0;
  const Open& open = it->second;
  std::erase_if(m_pendingSets, [](const std::shared_future<void>& set) {
    return set.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  if (open.backlight.empty()) {
    if (!open.ddcSlot || brightness > 0xFFFF) return 0;
    // Handed to the monitor's bus: the walk goes on at once. The set waits after it as
    // long as the monitor's reads do, so that the monitor has taken it in before the next
    // request reaches it; one that fails is reported there.
    const double multiplier = kDdcWaitSteps[ddcStep(open.ddcIdentity)];
    // A range read ahead of it would tell the level before it.
    open.ddcSlot->range.reset();
    const std::string key = levelKey(open);
    m_lastSet[key] = brightness;
    auto done = std::make_shared<std::promise<void>>();
    // A set replaced by a newer one is done too: its promise goes unkept, which is ready;
    // so is a set held back.
    m_pendingSets.push_back(done->get_future().share());
    m_workers->postSet(open.ddcSlot->bus, reinterpret_cast<std::uintptr_t>(open.ddcSlot.get()),
                       [ddcutil = m_ddcutil, slot = open.ddcSlot, multiplier, brightness, done,
                        held = m_pacedReads[key].held] {
                         // A level read found changed by someone else stays until the
                         // walk has seen it.
                         if (held->load()) return;
                         ddcutil->setSleepMultiplier(slot->session, multiplier);
                         const DdcBusLock lock = ddcutil->lockBus(slot->bus);
                         ddcutil->setBrightness(slot->session, brightness);
                         done->set_value();
                       });
    return 1;
  }

  // Level 0 switches many panels' backlight off altogether, which no light level calls
  // for: a panel gets at least 1. (A DDC/CI monitor's 0 is its dimmest, and stays.)
  brightness = std::max<std::uint32_t>(brightness, 1);
  const auto write = [](const SysfsTree& sysfs, LogindBrightness& logind, const std::string& device,
                        std::uint32_t level) {
    const int error = writeBacklight(sysfs, device, level);
    if (error == 0) return 1;
    // Not writable for this user: the session's owner may set it through logind. Only
    // when that fails too is the refused write worth a line.
    if ((error == EACCES || error == EPERM || error == EROFS) &&
        logind.setBrightness("backlight", device, level))
      return 1;
    reportBacklightFailure(sysfs, device, "brightness", error);
    return 0;
  };
  if (m_pendingSets.empty()) {
    const int written = write(m_sysfs, *m_logind, open.backlight, brightness);
    if (written) m_lastSet[levelKey(open)] = brightness;
    return written;
  }
  // Behind the monitors' sets handed off before it, on a thread of its own: the walk goes
  // on at once, and its failure is reported there.
  m_lastSet[levelKey(open)] = brightness;
  auto done = std::make_shared<std::promise<void>>();
  m_workers->post(kBacklightThread, [before = m_pendingSets, done, write, sysfs = m_sysfs,
                                     logind = m_logind, device = open.backlight, brightness] {
    for (const std::shared_future<void>& set : before) set.wait();
    write(sysfs, *logind, device, brightness);
    done->set_value();
  });
  m_pendingSets.push_back(done->get_future().share());
  m_backlightWrites[open.backlight] = m_pendingSets.back();
  return 1;
}

std::string LinuxMonitors::levelKey(const Open& open) {
  return open.backlight.empty() ? "ddc:" + open.ddcIdentity : "backlight:" + open.backlight;
}

LevelReads LinuxMonitors::LevelReadsOf(PhysicalHandle monitor) {
  const auto it = m_open.find(monitor);
  return it != m_open.end() && it->second.backlight.empty() ? LevelReads::paced
                                                            : LevelReads::beforeEverySet;
}

int LinuxMonitors::ReadLevel(PhysicalHandle monitor, bool start, LevelReading* reading) {
  const auto it = m_open.find(monitor);
  if (it == m_open.end() || !reading) return 0;
  const Open& open = it->second;
  const std::string key = levelKey(open);
  const auto set = m_lastSet.find(key);
  const std::int64_t lastSet = set == m_lastSet.end() ? -1 : static_cast<std::int64_t>(set->second);
  reading->lastSetKept = true;
  if (!open.backlight.empty()) {
    // A write still on its way would be found missing.
    const auto pending = m_backlightWrites.find(open.backlight);
    if (pending != m_backlightWrites.end()) {
      if (pending->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return 0;
      m_backlightWrites.erase(pending);
    }
    BacklightRange range;
    if (!readBacklightLevel(m_sysfs, open.backlight, range)) return 0;
    reading->current = range.current;
    reading->maximum = range.maximum;
    reading->lastSet = lastSet;
    return 1;
  }
  // A DDC/CI read runs on the monitor's bus, after the sets handed off before it; its
  // result is taken at a later call, and kept for the monitor, not the handle.
  PacedRead& paced = m_pacedReads[key];
  int gave = 0;
  if (paced.result.valid() &&
      paced.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    const DdcLevel level = paced.result.get();
    if (level.ok) {
      reading->current = level.current;
      reading->maximum = level.maximum;
      reading->lastSet = paced.lastSet;
      gave = 1;
    }
    paced.held->store(false);
  }
  if (start && !paced.result.valid() && open.ddcSlot) {
    const std::shared_ptr<DdcSlot>& slot = open.ddcSlot;
    const double multiplier = kDdcWaitSteps[ddcStep(open.ddcIdentity)];
    paced.lastSet = lastSet;
    paced.result = m_workers->call(
        slot->bus,
        [ddcutil = m_ddcutil, slot, multiplier, lastSet, held = paced.held] {
          DdcLevel level;
          ddcutil->setSleepMultiplier(slot->session, multiplier);
          const DdcBusLock lock = ddcutil->lockBus(slot->bus);
          level.ok = ddcutil->readBrightness(slot->session, level.current, level.maximum, true) ==
                     DdcOutcome::ok;
          // Someone else set it: the sets queued after this read wait for the walk.
          if (level.ok && lastSet >= 0 && level.current != lastSet) held->store(true);
          return level;
        },
        reinterpret_cast<std::uintptr_t>(slot.get()));
  }
  return gave;
}

}  // namespace platform
