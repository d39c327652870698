// Simulated cameras from the scenario: the sizes they offer, frames ready at the camera's
// frame rate for the kit's capture thread to pull (a uniform byte value from a time on, or
// a PPM image; none while the camera is unplugged), properties with ranges that keep what
// is set, and a camera that is in use.
// Every set-up, stop, restart, settings dialog and property set is journalled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/capture.h"
#include "platform/process/clock.h"
#include "platform/sim/file.h"
#include "platform/sim/journal.h"
#include "platform/sim/scenario.h"

namespace platform::sim {

// The rate a camera offering `offered` frames a second delivers when asked for a frame
// time of `frameTime` (100 ns units): the offered rate nearest the asked one, the higher
// of two as near; the first offered when nothing is asked (`frameTime` 0).
double deliveredRate(const std::vector<double>& offered, std::int64_t frameTime);

class SimCapture final : public CaptureBackend {
 public:
  // Frame times, and the scenario's seconds since a camera was set up, are `clock`'s. A
  // camera's identity is `scenarioName` with its index; without a name it has none.
  SimCapture(std::vector<CameraSpec> cameras, Journal& journal, Clock& clock,
             const std::string& scenarioName = {});
  ~SimCapture() override;

  const char* name() const override { return "sim"; }
  ExposureUnit exposureUnit() const override { return ExposureUnit::log2Seconds; }
  std::vector<std::string> listDevices() override;
  std::unique_ptr<CaptureSession> open(int device, const OpenRequest& request,
                                       OpenStatus& status) override;

  // For tests: a property's present value and flags; false when the camera lacks it.
  bool property(int device, PropertyGroup group, std::int32_t number, std::int32_t& value,
                std::int32_t& flags) const;

  // For tests: unplugs a camera at once, as a USB camera is pulled out (its open session is
  // lost; it cannot be set up or restarted), or plugs it back in.
  void setPlugged(int device, bool plugged);

  struct Camera;

 private:
  std::vector<std::unique_ptr<Camera>> m_cameras;
  Journal& m_journal;
  Clock& m_clock;
};

}  // namespace platform::sim
