// The camera properties of the capture kit's two groups as V4L2 controls.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <span>
#include <string>

#include "platform/capture/capture.h"

namespace platform::v4l2 {

// A property of the two groups as a V4L2 control, with the control that switches its
// automatic mode, if any (0 for none). Colour on/off is not here: it is the colour effect
// or the saturation, whichever the camera has.
struct ControlMap {
  PropertyGroup group;
  std::int32_t property;
  std::uint32_t cid;
  std::uint32_t autoCid;
};

// Every mapped property.
std::span<const ControlMap> controls();

// The control of a property; null when it has none.
const ControlMap* findControl(PropertyGroup group, std::int32_t property);

// Whether an automatic mode control's value means automatic (exposure's is a menu whose
// one manual entry is V4L2_EXPOSURE_MANUAL; the others are booleans).
bool isAuto(std::uint32_t autoCid, std::int32_t value);

// A control's name as the driver gives it.
std::string controlName(const v4l2_queryctrl& query);

}  // namespace platform::v4l2
