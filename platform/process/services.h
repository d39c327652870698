// The platform services the program runs on. Each program defines processServices() in
// its own app/services/<program>.cpp, which binds the backends of that program.
#pragma once

#include <optional>
#include <string>

#include "platform/capture/capture.h"
#include "platform/monitors/monitors.h"
#include "platform/process/clock.h"
#include "platform/shell/shell.h"

namespace platform {

struct Services {
  Monitors& monitors;
  Shell& shell;
  CaptureBackend& capture;
  Clock& clock;
  // Where the capture kit keeps each camera's record of its own values (see CaptureKit);
  // none keeps no record.
  std::optional<std::string> cameraRecords = std::nullopt;
};

// The services of this build's platform, made on first use.
Services& processServices();

}  // namespace platform
