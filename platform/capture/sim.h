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
#include "platform/sim/journal.h"
#include "platform/sim/scenario.h"

namespace platform::sim {

// A binary PPM (P6, at most 8 bits per channel): RGB triplets, rows top-down.
struct PpmImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Reads a binary PPM. On failure returns false and says why in `error`.
bool readPpm(const std::string& path, PpmImage& image, std::string& error);

class SimCapture final : public CaptureBackend {
 public:
  SimCapture(std::vector<CameraSpec> cameras, Journal& journal);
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
};

}  // namespace platform::sim
