// The user's settings, as read from the settings file at start. Every one is off by
// default: a default Settings makes the program behave as it does without a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brightness/monitor_rules.h"

namespace settings {

// A monitor's own curve, floor and ceiling: its percentage goes through the curve and is
// mapped into [min, max].
using MonitorLimits = brightness::MonitorLimits;

// How a frame becomes a light reading: its mean byte value, or the scene's brightness
// (the mean divided by exposure time × gain, on a log scale between two anchors).
enum class Measure { frame, scene };

// Sensor mode's preview: a window on the screen, or none shown (the loop runs the same).
enum class Preview { window, hidden };

struct Settings {
  Preview preview = Preview::window;
  // [brightness]
  std::int32_t deadband = 0;  // percentage points; 0 applies every new target
  double ramp = 0.0;          // points a second; 0 applies a target at once
  bool rememberOffset = false;
  // A monitor's level changed by someone else becomes that monitor's own offset.
  bool followManual = false;
  // [camera]
  double releaseBetween = 0.0;  // seconds between samples; 0 keeps the camera open
  // [light]
  Measure measure = Measure::frame;
  double dark = 100.0;       // the scene value read as 0
  double bright = 100000.0;  // the scene value read as 255
  // [[monitor]]
  std::vector<MonitorLimits> monitors;
};

}  // namespace settings
