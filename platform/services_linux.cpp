#include "platform/monitors_linux.h"
#include "platform/services.h"
#include "platform/shell_posix.h"

namespace platform {

Services& processServices() {
  static LinuxMonitors monitors;
  static PosixShell shell;
  static Services services{monitors, shell};
  return services;
}

}  // namespace platform
