// DRM connectors from sysfs (class/drm/card<N>-<connector>): which are connected, their
// EDID and the I2C buses that reach the monitor behind them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/monitors/linux/sysfs.h"

namespace platform {

struct DrmConnector {
  std::string directory;  // "card0-eDP-1", the entry under class/drm
  std::string name;       // "eDP-1"
  int card = 0;
  std::vector<std::uint8_t> edid;
  std::vector<int> i2cBuses;  // the "ddc" link and the i2c-<N> adapters under the connector
  int width = 0, height = 0;  // the first mode listed, 0 when none is

  // eDP, LVDS and DSI connectors drive a built-in panel.
  bool isPanel() const;
};

// The connected connectors in a stable order: by card number, then by connector name
// with its numbers compared as numbers (DP-2 before DP-10).
std::vector<DrmConnector> connectedDrmConnectors(const SysfsTree& sysfs);

// The state of one connector, read again: false when it is gone or not connected.
bool drmConnectorConnected(const SysfsTree& sysfs, const std::string& directory);

}  // namespace platform
