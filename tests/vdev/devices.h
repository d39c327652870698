// DEVICES.json made real: the shared state of the devices, and the /sys and /dev entries
// a program finds them by.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/vdev/state.h"

namespace vdev {

// A DRM connector as the tree shows it.
struct Connector {
  int card = 0;
  std::string name;  // "DP-1"
  bool connected = false;
  // Indices into State::buses: the connector's DDC adapter, then those of the monitors
  // behind it ("branches", as a dock's), each an adapter under the connector.
  std::vector<int> buses;
  int backlight = -1;                // index into State::backlights, or -1
  std::uint32_t backlightLevel = 0;  // its brightness when the devices come up
};

struct Devices {
  std::vector<Connector> connectors;
};

// The first key of DEVICES.json that no parser reads, with its path
// ("connectors[0].ddc.replyDelay: unknown key"), or "".
std::string unknownDeviceKey(const nlohmann::json& json);

// Reads DEVICES.json into `state` (set up afresh, its lock included) and `devices`.
// Returns "" or what is wrong, naming the field. A relative image path is taken from
// `folder`, DEVICES.json's own folder (the current directory when ""); each image is read
// once here, so that a bad one stops the start, and kept as its absolute path.
std::string parseDevices(const nlohmann::json& json, State& state, Devices& devices,
                         const std::string& folder = "");

// Writes the sysfs tree of the devices under `sys` (an empty, writable directory) and their
// nodes under `dev`: each node is created by `makeNode(path)`, which gives it the file
// type a device node has where it can.
void writeSysfs(const std::string& sys, const State& state, const Devices& devices);
void writeNodes(const std::string& dev, const State& state, bool (*makeNode)(const std::string&));

// The sysfs directory and the node of camera `camera`, removed when it is unplugged.
std::string cameraSysfsDirectory(const std::string& sys, const Camera& camera);

}  // namespace vdev
