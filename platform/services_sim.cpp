#include "platform/journal.h"
#include "platform/monitors_sim.h"
#include "platform/scenario.h"
#include "platform/services.h"
#include "platform/shell_posix.h"

namespace platform {

Services& processServices() {
  static sim::SimMonitors monitors(sim::processScenario().displays, sim::processJournal());
  static PosixShell shell;
  static Services services{monitors, shell};
  return services;
}

}  // namespace platform
