/*
 * Builds the Linux services on the first call and returns the same object afterwards; the statics
 * are destroyed in reverse order, so `services` goes before the objects it was built from.
 */
#include "platform/capture/v4l2.h"
#include "platform/files/files.h"
#include "platform/monitors/linux/backend.h"
#include "platform/process/services.h"
#include "platform/shell/posix.h"
#include "platform/window/clock.h"

namespace platform {

Services& processServices() {
  static LinuxMonitors monitors({}, files::statePath("ddc-waits"));
  static PosixShell shell;
  static v4l2::V4l2Capture capture(v4l2::systemCalls());
  static WindowClock clock;
  static Services services{monitors, shell, capture, clock, files::statePath("camera-")};
  return services;
}

}  // namespace platform
