/*
 * Binds the Linux backends into one Services object, made on the first call and returned by each
 * later one.
 */
#include "platform/capture_v4l2.h"
#include "platform/monitors_linux.h"
#include "platform/services.h"
#include "platform/shell_posix.h"
#include "platform/window_clock.h"

namespace platform {

Services& processServices() {
  static LinuxMonitors monitors;
  static PosixShell shell;
  static v4l2::V4l2Capture capture(v4l2::systemCalls());
  static WindowClock clock;
  // Holds references, so the backends must be static too.
  static Services services{monitors, shell, capture, clock};
  return services;
}

}  // namespace platform
