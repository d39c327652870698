// The clock the measurement step reads: seconds since the windowing layer started.
#pragma once

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double seconds() = 0;
};

}  // namespace platform
