#include "platform/monitors/linux/backend.h"

#include <algorithm>
#include <cerrno>

#include "platform/monitors/linux/backlight.h"
#include "platform/monitors/linux/edid.h"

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

// The DDC/CI displays behind `connector`: those on its I2C buses, and a display that is
// on no connector's bus (a driver whose buses are not under DRM, a USB monitor) when its
// EDID is the connector's and no earlier connector has the same EDID.
std::vector<const DdcDisplay*> ddcDisplaysOf(const std::vector<DdcDisplay>& displays,
                                             const std::vector<DrmConnector>& connectors,
                                             const DrmConnector& connector) {
  std::vector<const DdcDisplay*> out;
  for (const DdcDisplay& display : displays) {
    if (onBuses(display, connector)) {
      out.push_back(&display);
      continue;
    }
    const bool onAnyBus = std::any_of(connectors.begin(), connectors.end(),
                                      [&](const DrmConnector& c) { return onBuses(display, c); });
    if (onAnyBus || !sameBaseBlock(display.edid, connector.edid)) continue;
    const auto first =
        std::find_if(connectors.begin(), connectors.end(),
                     [&](const DrmConnector& c) { return sameBaseBlock(display.edid, c.edid); });
    if (first != connectors.end() && first->directory == connector.directory)
      out.push_back(&display);
  }
  return out;
}

void fillDescription(const std::string& text, wchar_t* out) {
  std::fill(out, out + kPhysicalMonitorDescriptionSize, L'\0');
  const std::size_t n = std::min<std::size_t>(text.size(), kPhysicalMonitorDescriptionSize - 1);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
}

}  // namespace

LinuxMonitors::LinuxMonitors(LinuxMonitorsConfig config)
    : m_sysfs(std::move(config.sysfsRoot)),
      m_ddcutil(std::move(config.ddcutilLibraries)),
      m_logind(std::move(config.logindBus)) {}

// Sessions the caller never destroyed are closed with the backend.
LinuxMonitors::~LinuxMonitors() {
  for (auto& [handle, open] : m_open) m_ddcutil.close(open.ddcSession);
}

MonitorHandle LinuxMonitors::handleOf(const std::string& directory) {
  const auto [it, added] = m_displayHandles.try_emplace(directory, m_nextDisplay);
  if (added) ++m_nextDisplay;
  return it->second;
}

int LinuxMonitors::EnumDisplayMonitors(MonitorEnumCallback proc, void* datum) {
  if (!proc) return 0;
  for (const DrmConnector& connector : connectedDrmConnectors(m_sysfs)) {
    MonitorRect rect{0, 0, connector.width, connector.height};
    if (!proc(handleOf(connector.directory), 0, &rect, datum)) break;
  }
  return 1;
}

bool LinuxMonitors::candidatesOf(MonitorHandle monitor, std::vector<Candidate>& candidates) {
  const auto known = std::find_if(m_displayHandles.begin(), m_displayHandles.end(),
                                  [monitor](const auto& entry) { return entry.second == monitor; });
  if (known == m_displayHandles.end()) return false;
  const std::vector<DrmConnector> connectors = connectedDrmConnectors(m_sysfs);
  const auto connector =
      std::find_if(connectors.begin(), connectors.end(),
                   [&](const DrmConnector& c) { return c.directory == known->first; });
  if (connector == connectors.end()) return false;  // unplugged since the enumeration

  const std::string edidName = edidMonitorName(connector->edid.data(), connector->edid.size());
  for (const std::string& device : backlightsOfConnector(m_sysfs, connectors, *connector))
    candidates.push_back({device, nullptr, edidName.empty() ? connector->name : edidName});
  for (const DdcDisplay* display : ddcDisplaysOf(m_ddcutil.displays(), connectors, *connector)) {
    std::string name = edidName;
    if (name.empty()) name = edidMonitorName(display->edid.data(), display->edid.size());
    candidates.push_back({{}, display, name.empty() ? connector->name : name});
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
    Open open{candidate.backlight, {}};
    // A display that can't be opened keeps its record; its reads and sets then fail, as
    // for a monitor that does not answer.
    if (candidate.ddc) open.ddcSession = m_ddcutil.open(*candidate.ddc);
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
    m_ddcutil.close(it->second.ddcSession);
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
  } else if (!m_ddcutil.readBrightness(it->second.ddcSession, now, top)) {
    return 0;
  }
  *minimum = 0;
  *current = now;
  *maximum = top;
  return 1;
}

int LinuxMonitors::SetMonitorBrightness(PhysicalHandle monitor, std::uint32_t brightness) {
  const auto it = m_open.find(monitor);
  if (it == m_open.end()) return 0;
  const Open& open = it->second;
  if (open.backlight.empty()) return m_ddcutil.setBrightness(open.ddcSession, brightness) ? 1 : 0;

  const int error = writeBacklight(m_sysfs, open.backlight, brightness);
  if (error == 0) return 1;
  // Not writable for this user: the session's owner may set it through logind. Only when
  // that fails too is the refused write worth a line.
  if ((error == EACCES || error == EPERM || error == EROFS) &&
      m_logind.setBrightness("backlight", open.backlight, brightness))
    return 1;
  reportBacklightFailure(m_sysfs, open.backlight, "brightness", error);
  return 0;
}

}  // namespace platform
