// Backlight class devices (class/backlight/<name>) and which connector's panel each one
// lights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/monitors/linux/drm.h"
#include "platform/monitors/linux/sysfs.h"

namespace platform {

struct BacklightRange {
  std::uint32_t current = 0;
  std::uint32_t maximum = 0;
};

// The backlight devices of the panel behind `connector`, given all connected connectors:
// a device registered under the connector's own directory; otherwise, when the
// connector is the only connected panel, the one device that belongs to no connector,
// firmware before platform before raw (the kernel's order of preference).
std::vector<std::string> backlightsOfConnector(const SysfsTree& sysfs,
                                               const std::vector<DrmConnector>& connectors,
                                               const DrmConnector& connector);

// 0..max_brightness, the current level from actual_brightness (what the hardware has)
// or, when a driver can't tell, brightness; 0 when neither can be read. False when
// max_brightness can't be read. A file that can't be read is reported.
bool readBacklightRange(const SysfsTree& sysfs, const std::string& device, BacklightRange& range);

// 0..max_brightness with the level the brightness file holds: the last level set, by
// whoever set it (quantised hardware may show another in actual_brightness). False, and
// nothing reported, when either can't be read.
bool readBacklightLevel(const SysfsTree& sysfs, const std::string& device, BacklightRange& range);

// Writes `value` to the device's brightness file. Returns 0 or the errno (EACCES or
// EPERM when the file is not writable for this user, EINVAL above the maximum).
int writeBacklight(const SysfsTree& sysfs, const std::string& device, std::uint32_t value);

// One stderr line "sysfs: <attribute's path>: <errno text>".
void reportBacklightFailure(const SysfsTree& sysfs, const std::string& device,
                            const char* attribute, int error);

}  // namespace platform
