// The capture contract: one set of cases that every camera backend passes through the
// capture kit. Each backend gives a rig (sim_rig.cpp, v4l2_rig.cpp, dshow_rig.cpp) that
// builds the same two cameras on its own stand-in and instantiates the suite with it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "platform/capture/capture.h"

namespace testsupport {

// Camera 0 offers 640 × 480, 320 × 240 and 160 × 120, makes frames that are never all
// black at a rate of its own, and has white balance (video proc amp 7: 2800..6500 step
// 10, 4600, automatic) and exposure (camera control 4: 3..2047 step 1, 166, automatic).
// Camera 1 is in use by another program. There is no camera 2.
class CaptureRig {
 public:
  virtual ~CaptureRig() = default;

  virtual platform::CaptureBackend& backend() = 0;

  // The frames per second camera 0 runs at when `asked` were asked for (0: none asked).
  virtual double framesPerSecond(int asked) const = 0;

  // Camera 0 is pulled out, and put back in.
  virtual void unplug() = 0;
  virtual void plugBack() = 0;

  // Camera 0's present value and flags of a property, as the camera has them (also while
  // no session is open).
  virtual bool property(platform::PropertyGroup group, std::int32_t number, std::int32_t& value,
                        std::int32_t& flags) = 0;
};

struct RigFactory {
  std::string name;
  // A rig whose camera 0 runs at `framesPerSecond` unless asked for another rate.
  std::function<std::unique_ptr<CaptureRig>(double framesPerSecond)> make;
};

// The factory of a rig class whose constructor takes the frames per second.
template <class Rig>
RigFactory rigFactory(const char* name) {
  return {name, [](double framesPerSecond) -> std::unique_ptr<CaptureRig> {
            return std::make_unique<Rig>(framesPerSecond);
          }};
}

inline void PrintTo(const RigFactory& factory, std::ostream* out) { *out << factory.name; }

class CaptureContractTest : public testing::TestWithParam<RigFactory> {};

inline std::string rigName(const testing::TestParamInfo<RigFactory>& info) {
  return info.param.name;
}

// The property ranges of camera 0, as they are given to each stand-in.
inline constexpr std::int32_t kWhiteBalance[] = {2800, 6500, 10, 4600};  // min, max, step, value
inline constexpr std::int32_t kExposure[] = {3, 2047, 1, 166};

}  // namespace testsupport
