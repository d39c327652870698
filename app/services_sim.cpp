/*
 * Builds the services around simulated monitors and cameras, which share one scenario, one journal
 * and one clock; the clock is constructed first because the monitors, the cameras and Services all
 * take it.
 */
#include "platform/capture/sim.h"
#include "platform/monitors/sim.h"
#include "platform/process/services.h"
#include "platform/shell/posix.h"
#include "platform/sim/journal.h"
#include "platform/sim/scenario.h"
#include "platform/window/clock.h"

namespace platform {

Services& processServices() {
  static WindowClock clock;
  static sim::SimMonitors monitors(sim::processScenario().displays, sim::processJournal(), clock);
  static PosixShell shell;
  static sim::SimCapture capture(sim::processScenario().cameras, sim::processJournal(), clock);
  static Services services{monitors, shell, capture, clock};
  return services;
}

}  // namespace platform
