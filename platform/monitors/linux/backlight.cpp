#include "platform/monitors/linux/backlight.h"

#include <cerrno>
#include <cstdint>

namespace platform {

namespace {

std::string devicePath(const std::string& device, const char* attribute) {
  return "class/backlight/" + device + "/" + attribute;
}

// Whether the backlight device is a child of the connector's device in sysfs.
bool underConnector(const SysfsTree& sysfs, const DrmConnector& connector,
                    const std::string& device) {
  return sysfs.exists("class/drm/" + connector.directory + "/" + device + "/max_brightness");
}

int typeRank(const std::string& type) {
  if (type == "firmware") return 0;
  if (type == "platform") return 1;
  if (type == "raw") return 2;
  return -1;
}

}  // namespace

std::vector<std::string> backlightsOfConnector(const SysfsTree& sysfs,
                                               const std::vector<DrmConnector>& connectors,
                                               const DrmConnector& connector) {
  const std::vector<std::string> devices = sysfs.list("class/backlight");
  std::vector<std::string> own;
  for (const std::string& device : devices)
    if (underConnector(sysfs, connector, device)) own.push_back(device);
  if (!own.empty() || !connector.isPanel()) return own;

  int panels = 0;
  for (const DrmConnector& other : connectors) panels += other.isPanel() ? 1 : 0;
  if (panels != 1) return own;

  std::string best;
  int bestRank = -1;
  for (const std::string& device : devices) {
    bool claimed = false;
    for (const DrmConnector& other : connectors)
      claimed = claimed || underConnector(sysfs, other, device);
    if (claimed) continue;
    const int rank = typeRank(sysfs.readLine(devicePath(device, "type")).value_or(""));
    if (rank >= 0 && (bestRank < 0 || rank < bestRank)) {
      best = device;
      bestRank = rank;
    }
  }
  if (bestRank >= 0) own.push_back(best);
  return own;
}

bool readBacklightRange(const SysfsTree& sysfs, const std::string& device, BacklightRange& range) {
  const std::optional<unsigned long> maximum =
      sysfs.readNumber(devicePath(device, "max_brightness"));
  if (!maximum || *maximum > UINT32_MAX) return false;
  std::optional<unsigned long> current = sysfs.readNumber(devicePath(device, "actual_brightness"));
  if (!current) current = sysfs.readNumber(devicePath(device, "brightness"));
  if (!current || *current > UINT32_MAX) return false;
  range.maximum = static_cast<std::uint32_t>(*maximum);
  range.current = static_cast<std::uint32_t>(*current);
  return true;
}

int writeBacklight(const SysfsTree& sysfs, const std::string& device, std::uint32_t value) {
  // The kernel refuses a level above the maximum with EINVAL; so do we, before writing.
  const std::optional<unsigned long> maximum =
      sysfs.readNumber(devicePath(device, "max_brightness"));
  if (maximum && value > *maximum) return EINVAL;
  return sysfs.write(devicePath(device, "brightness"), std::to_string(value) + "\n");
}

}  // namespace platform
