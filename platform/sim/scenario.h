// The sim platform's scenario: simulated displays, monitors and cameras, read from the
// JSON file named by SOLMIRA_SIM, or a built-in one when the variable is not set.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::sim {

// At `at` seconds after the program's set-up someone else sets the monitor's level to
// `current` (its own buttons, another program).
struct LevelChange {
  double at = 0.0;
  std::uint32_t current = 0;
};

struct PhysicalSpec {
  std::uint64_t handle = 0;
  std::wstring description;
  std::uint32_t min = 0;
  std::uint32_t current = 0;
  std::uint32_t max = 100;
  bool rangeFails = false;
  // When above 0, every flaky-th range read or set of this monitor fails, as a monitor
  // that misses a DDC/CI message now and then.
  std::uint32_t flaky = 0;
  // It exists from `from` seconds after the program's set-up until just before `until`:
  // plugged in, and unplugged again.
  double from = 0.0;
  double until = std::numeric_limits<double>::infinity();
  std::vector<LevelChange> changes = {};  // in the order of `at`
};

struct DisplaySpec {
  std::uint64_t handle = 0;
  bool countFails = false;
  bool recordsFails = false;
  std::vector<PhysicalSpec> physical;
  double from = 0.0;  // as for a physical monitor: docked at `from`, undocked at `until`
  double until = std::numeric_limits<double>::infinity();
};

// A camera property: its range, and the value and flags it has when the scenario starts
// (the minimum and manual unless given).
struct PropertyRange {
  std::int32_t min = 0;
  std::int32_t max = 0;
  std::int32_t delta = 0;
  std::int32_t value = 0;
  std::int32_t flags = 2;
};

// From `at` seconds after set-up on, every byte of the camera's frames is `value`, moved
// in each frame by a whole number drawn evenly from -noise..noise (kept within 0..255);
// or, when `absent`, the camera is unplugged and delivers no frames until the next step.
struct FrameStep {
  double at = 0.0;
  int value = 0;
  bool absent = false;
  int noise = 0;
};

struct CameraSpec {
  std::string name;
  std::vector<std::pair<int, int>> sizes;
  // The frame rates offered, as a real camera lists them; a scenario may give one number.
  std::vector<double> fps{30.0};
  std::vector<FrameStep> frames;
  std::string image;  // path of a binary PPM used instead of `frames`
  std::map<long, PropertyRange> videoProcAmp;
  std::map<long, PropertyRange> cameraControl;
  bool busy = false;
  // An automatic exposure model: while camera control 4 (exposure, log2 seconds) is on
  // automatic, each frame moves the exposure one step towards the one that brings the
  // frame nearest mid-grey, and reports it as the property's value. `value` is then the
  // scene as the property's initial exposure sees it; every exposure step doubles or
  // halves the frame, automatic or set by hand.
  bool autoExposure = false;
};

struct Scenario {
  std::vector<DisplaySpec> displays;
  std::vector<CameraSpec> cameras;
};

// Parses a scenario. On failure returns false and says why in `error`; never throws.
bool parseScenario(std::string_view json, Scenario& scenario, std::string& error);

// Two display monitors and a camera whose light level changes slowly.
Scenario builtinScenario();

// The scenario of this process: the file named by SOLMIRA_SIM, else the built-in one.
// A file that cannot be read or parsed, is not a regular file, is 16 MB or more, or names
// an image that is not a well-formed PPM, ends the process (exit status 2) with the field
// and the reason on stderr.
const Scenario& processScenario();

}  // namespace platform::sim
