#include "platform/capture/sim.h"

#include <cstdlib>

#include "platform/files/files.h"
#include "platform/monitors/sim.h"
#include "platform/process/services.h"
#include "platform/shell/posix.h"
#include "platform/sim/journal.h"
#include "platform/sim/scenario.h"
#include "platform/window/clock.h"

namespace platform {

Services& processServices() {
  static WindowClock clock;
  // The simulated devices run on real time from the program's start, on a clock of their
  // own: the monitors' "from" and "until" are seconds after the start, and the camera's
  // thread reads it until the camera is stopped at the program's end, after the windowing
  // layer (whose clock that is) has ended.
  static SteadyClock devices;
  static sim::SimMonitors monitors(sim::processScenario().displays, sim::processJournal(), devices);
  static PosixShell shell;
  // A camera is known across runs by the scenario file it comes from and its place there.
  const char* scenario = std::getenv("SOLMIRA_SIM");
  static sim::SimCapture capture(sim::processScenario().cameras, sim::processJournal(), devices,
                                 scenario && *scenario ? scenario : "built-in");
  static Services services{monitors, shell, capture, clock, files::statePath("camera-")};
  return services;
}

}  // namespace platform
