// Windows cameras through DirectShow: the video input devices with their friendly names;
// for each open camera a capture graph (camera, sample grabber asking for 24-bit RGB, null
// renderer) at the offered size nearest the request, properties through IAMVideoProcAmp
// and IAMCameraControl, and the driver's property pages.
#pragma once

#include "platform/capture/capture.h"

namespace platform {

class DshowCaptureBackend final : public CaptureBackend {
 public:
  const char* name() const override { return "DirectShow"; }
  ExposureUnit exposureUnit() const override { return ExposureUnit::log2Seconds; }
  std::vector<std::string> listDevices() override;
  std::unique_ptr<CaptureSession> open(int device, const OpenRequest& request,
                                       OpenStatus& status) override;
};

}  // namespace platform
