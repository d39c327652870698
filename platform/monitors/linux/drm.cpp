/*
 * Builds the list of connected DRM connectors by walking class/drm through a SysfsTree. An entry
 * is dropped if its name does not parse as card, number and connector, or if its status is not
 * "connected". The remaining entries get their EDID, first mode and I2C buses, and the list is
 * sorted at the end. A missing EDID, mode or bus leaves that field at its default and the
 * connector stays listed. Nothing is cached, so each call reads sysfs again.
 */
#include "platform/monitors/linux/drm.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace platform {

namespace {

// "card0-eDP-1" → card 0, name "eDP-1". Render nodes ("renderD128") and the cards
// themselves ("card0") have no connector part.
bool splitConnectorDirectory(std::string_view directory, int& card, std::string& name) {
  if (!directory.starts_with("card")) return false;
  std::size_t i = 4;
  int number = 0;
  while (i < directory.size() && directory[i] >= '0' && directory[i] <= '9') {
    number = number * 10 + (directory[i] - '0');
    // Checked after every digit, so the next multiplication by ten cannot overflow an int.
    if (number > 100000) return false;
    ++i;
  }
  // Needs a digit, a dash and at least one character after it: "card0-" stops at i = 5, and 6 >= 6
  // rejects it.
  if (i == 4 || i + 1 >= directory.size() || directory[i] != '-') return false;
  card = number;
  name = std::string(directory.substr(i + 1));
  return true;
}

// "i2c-5" → 5, anything else → -1.
int i2cBusNumber(std::string_view name) {
  // Twelve characters leave at most eight digits, so the number fits an int.
  if (!name.starts_with("i2c-") || name.size() == 4 || name.size() > 12) return -1;
  int bus = 0;
  for (const char c : name.substr(4)) {
    if (c < '0' || c > '9') return -1;
    bus = bus * 10 + (c - '0');
  }
  return bus;
}

// Compares names with their digit runs taken as numbers.
bool naturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && a[ie] >= '0' && a[ie] <= '9') ++ie;
      while (je < b.size() && b[je] >= '0' && b[je] <= '9') ++je;
      std::string_view na = a.substr(i, ie - i), nb = b.substr(j, je - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, so "2" sorts before "10" with
      // no conversion that could overflow.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ie;
      j = je;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

void readFirstMode(const SysfsTree& sysfs, const std::string& base, DrmConnector& connector) {
  const std::optional<std::string> mode = sysfs.readLine(base + "/modes");
  if (!mode) return;
  const std::size_t x = mode->find('x');
  if (x == std::string::npos) return;
  // atoi stops at the first non-digit: "1920x1080" gives 1920 here and 1080 from just past the
  // 'x'.
  connector.width = std::atoi(mode->c_str());
  connector.height = std::atoi(mode->c_str() + x + 1);
}

}  // namespace

bool DrmConnector::isPanel() const {
  const std::size_t dash = name.rfind('-');
  // Cutting at the last dash keeps types that contain one: "HDMI-A-1" gives "HDMI-A".
  const std::string_view type = std::string_view(name).substr(0, dash);
  return type == "eDP" || type == "LVDS" || type == "DSI";
}

bool drmConnectorConnected(const SysfsTree& sysfs, const std::string& directory) {
  const std::optional<std::string> status = sysfs.readLine("class/drm/" + directory + "/status");
  // Compares the whole word, since "disconnected" also contains "connected"; an unreadable status
  // counts as not connected.
  return status && *status == "connected";
}

std::vector<DrmConnector> connectedDrmConnectors(const SysfsTree& sysfs) {
  std::vector<DrmConnector> connectors;
  for (const std::string& entry : sysfs.list("class/drm")) {
    DrmConnector connector;
    if (!splitConnectorDirectory(entry, connector.card, connector.name)) continue;
    if (!drmConnectorConnected(sysfs, entry)) continue;
    connector.directory = entry;
    const std::string base = "class/drm/" + entry;

    if (const std::optional<std::string> edid = sysfs.read(base + "/edid"))
      connector.edid.assign(edid->begin(), edid->end());
    readFirstMode(sysfs, base, connector);

    // The "ddc" link's bus goes in first, ahead of the adapters found below.
    const int ddc = i2cBusNumber(sysfs.linkTargetName(base + "/ddc"));
    if (ddc >= 0) connector.i2cBuses.push_back(ddc);
    for (const std::string& child : sysfs.list(base)) {
      // The adapter may be the one the link named, so a bus already listed is skipped.
      const int bus = i2cBusNumber(child);
      if (bus >= 0 && std::find(connector.i2cBuses.begin(), connector.i2cBuses.end(), bus) ==
                          connector.i2cBuses.end())
        connector.i2cBuses.push_back(bus);
    }
    connectors.push_back(std::move(connector));
  }
  std::sort(connectors.begin(), connectors.end(), [](const DrmConnector& a, const DrmConnector& b) {
    if (a.card != b.card) return a.card < b.card;
    return naturalLess(a.name, b.name);
  });
  return connectors;
}

}  // namespace platform
