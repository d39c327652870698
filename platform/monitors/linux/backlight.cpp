#include "platform/monitors/linux/backlight.h"

#include <cerrno>
#include <cstdint>

#include "platform/os/report.h"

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

namespace {

// A level from the device's attribute; reported when it can't be read or is too large.
std::optional<std::uint32_t> readLevel(const SysfsTree& sysfs, const std::string& device,
                                       const char* attribute, bool quiet = false) {
  int error = 0;
  const std::optional<unsigned long> value =
      sysfs.readNumber(devicePath(device, attribute), &error);
  if (value && *value <= UINT32_MAX) return static_cast<std::uint32_t>(*value);
  if (!quiet) reportBacklightFailure(sysfs, device, attribute, value ? EOVERFLOW : error);
  return std::nullopt;
}

}  // namespace

void reportBacklightFailure(const SysfsTree& sysfs, const std::string& device,
                            const char* attribute, int error) {
  os::reportFailure("sysfs", sysfs.path(devicePath(device, attribute)), os::errnoText(error));
}

bool readBacklightRange(const SysfsTree& sysfs, const std::string& device, BacklightRange& range) {
  const std::optional<std::uint32_t> maximum = readLevel(sysfs, device, "max_brightness");
  if (!maximum) return false;
  // A driver without actual_brightness is usual: brightness is read then, and reported.
  // A level that can't be read at all is taken as 0: the maximum is what the scaling needs.
  std::optional<std::uint32_t> current = readLevel(sysfs, device, "actual_brightness", true);
  if (!current) current = readLevel(sysfs, device, "brightness");
  range.maximum = *maximum;
  range.current = current.value_or(0);
  return true;
}

bool readBacklightLevel(const SysfsTree& sysfs, const std::string& device, BacklightRange& range) {
  const std::optional<std::uint32_t> maximum = readLevel(sysfs, device, "max_brightness", true);
  const std::optional<std::uint32_t> current = readLevel(sysfs, device, "brightness", true);
  if (!maximum || !current) return false;
  range.maximum = *maximum;
  range.current = *current;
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
