// For a test that runs under solmira-vdev: the devices it runs with, changed from inside.
// A test replaces the whole set (as if monitors and cameras were swapped while the machine
// ran), unplugs and plugs back a camera, and reads what a device holds.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tests/vdev/state.h"

namespace vdev {

// The shared state of this run, or null when not under solmira-vdev.
State* runningState();

// Replaces every device by those of `devices` (DEVICES.json's shape): the state, the sysfs
// tree and the nodes. Returns "" or what is wrong. Files open on the old devices keep
// pointing at whichever device now has their index.
std::string replaceDevices(const nlohmann::json& devices);

// Camera `index` vanishes (its node and its sysfs entry too; open files get ENODEV), or
// comes back.
void unplugCamera(int index);
void plugCameraBack(int index);

}  // namespace vdev
