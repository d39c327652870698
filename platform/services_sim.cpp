/*
 * Builds simulated monitors and cameras from the process scenario, hands both the process journal,
 * and binds them with the POSIX shell and window clock.
 */
#include "platform/capture_sim.h"
#include "platform/journal.h"
#include "platform/monitors_sim.h"
#include "platform/scenario.h"
#include "platform/services.h"
#include "platform/shell_posix.h"
#include "platform/window_clock.h"

namespace platform {

Services& processServices() {
  static sim::SimMonitors monitors(sim::processScenario().displays, sim::processJournal());
  static PosixShell shell;
  static sim::SimCapture capture(sim::processScenario().cameras, sim::processJournal());
  static WindowClock clock;
  // cameraRecords keeps its default, so no camera record is kept.
  static Services services{monitors, shell, capture, clock};
  return services;
}

}  // namespace platform
