// The programs' clock: the windowing layer's seconds since its initialisation.
#pragma once

#include "platform/process/clock.h"
#include "platform/window/window.h"

namespace platform {

class WindowClock final : public RealTimeClock {
 public:
  double seconds() override { return window::getTime(); }
};

}  // namespace platform
