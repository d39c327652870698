#include <cstdio>

#include "platform/capture/dshow.h"
#include "platform/files/files.h"
#include "platform/monitors/dxva2.h"
#include "platform/process/services.h"
#include "platform/shell/win32.h"
#include "platform/window/clock.h"

namespace platform {

Services& processServices() {
  // The C runtime buffers standard output fully when it is a pipe or a file, so the
  // reports would reach a reader only at exit, or never when the program is ended from
  // outside. Unbuffered, each report goes out as it is written, in the order written,
  // from whichever thread writes it; a console gets the same.
  static const bool unbuffered = std::setvbuf(stdout, nullptr, _IONBF, 0) == 0;
  (void)unbuffered;
  static Dxva2Monitors monitors;
  static Win32Shell shell;
  static DshowCaptureBackend capture;
  static WindowClock clock;
  static Services services{monitors, shell, capture, clock, files::statePath("camera-")};
  return services;
}

}  // namespace platform
