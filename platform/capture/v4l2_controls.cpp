/*
 * Ties the kit's property ids to V4L2 control ids through one constant table, which callers walk
 * whole or search for a single property. The row found also names the automatic mode's control,
 * and isAuto needs that id to read the control's value. No device is touched here, so a row does
 * not mean that a given camera has the control.
 */
#include "platform/capture/v4l2_controls.h"

#include <cstring>

namespace platform::v4l2 {
namespace {

// Lookup takes the first row matching both group and property, so a pair must appear once, though
// a number may recur in the other group.
constexpr ControlMap kControls[] = {
    {PropertyGroup::videoProcAmp, videoProcAmp::kBrightness, V4L2_CID_BRIGHTNESS, 0},
    {PropertyGroup::videoProcAmp, videoProcAmp::kContrast, V4L2_CID_CONTRAST, 0},
    {PropertyGroup::videoProcAmp, videoProcAmp::kHue, V4L2_CID_HUE, V4L2_CID_HUE_AUTO},
    {PropertyGroup::videoProcAmp, videoProcAmp::kSaturation, V4L2_CID_SATURATION, 0},
    {PropertyGroup::videoProcAmp, videoProcAmp::kSharpness, V4L2_CID_SHARPNESS, 0},
    {PropertyGroup::videoProcAmp, videoProcAmp::kGamma, V4L2_CID_GAMMA, 0},
    {PropertyGroup::videoProcAmp, videoProcAmp::kWhiteBalance, V4L2_CID_WHITE_BALANCE_TEMPERATURE,
     V4L2_CID_AUTO_WHITE_BALANCE},
    {PropertyGroup::videoProcAmp, videoProcAmp::kBacklightCompensation,
     V4L2_CID_BACKLIGHT_COMPENSATION, 0},
    {PropertyGroup::videoProcAmp, videoProcAmp::kGain, V4L2_CID_GAIN, V4L2_CID_AUTOGAIN},
    {PropertyGroup::cameraControl, cameraControl::kPan, V4L2_CID_PAN_ABSOLUTE, 0},
    {PropertyGroup::cameraControl, cameraControl::kTilt, V4L2_CID_TILT_ABSOLUTE, 0},
    {PropertyGroup::cameraControl, cameraControl::kZoom, V4L2_CID_ZOOM_ABSOLUTE, 0},
    {PropertyGroup::cameraControl, cameraControl::kExposure, V4L2_CID_EXPOSURE_ABSOLUTE,
     V4L2_CID_EXPOSURE_AUTO},
    {PropertyGroup::cameraControl, cameraControl::kIris, V4L2_CID_IRIS_ABSOLUTE, 0},
    {PropertyGroup::cameraControl, cameraControl::kFocus, V4L2_CID_FOCUS_ABSOLUTE,
     V4L2_CID_FOCUS_AUTO},
};

}  // namespace

std::span<const ControlMap> controls() { return kControls; }

const ControlMap* findControl(PropertyGroup group, std::int32_t property) {
  // By reference, so the address returned is the table's own row and stays valid; a copy would
  // dangle.
  for (const auto& c : kControls)
    if (c.group == group && c.property == property) return &c;
  return nullptr;
}

bool isAuto(std::uint32_t autoCid, std::int32_t value) {
  // The exposure menu starts with automatic at 0 and manual at 1, so a plain nonzero test would
  // invert them: 0 gives true, 1 false, 3 (aperture priority) true. For autogain, 0 gives false
  // and 1 true.
  return autoCid == V4L2_CID_EXPOSURE_AUTO ? value != V4L2_EXPOSURE_MANUAL : value != 0;
}

std::string controlName(const v4l2_queryctrl& query) {
  // The name is a fixed array of unsigned bytes; the bound stops the scan at its end if no
  // terminator is there.
  return std::string(reinterpret_cast<const char*>(query.name),
                     strnlen(reinterpret_cast<const char*>(query.name), sizeof query.name));
}

}  // namespace platform::v4l2
