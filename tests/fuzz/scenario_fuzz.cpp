// The scenario parser and the PPM parser of the images it names: any bytes give a
// scenario (an image) or a reason, never a crash or a throw.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/sim/file.h"
#include "platform/sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::sim::Scenario scenario;
  std::string error;
  const bool ok = platform::sim::parseScenario(
      std::string_view(reinterpret_cast<const char*>(data), size), scenario, error);
  if (ok != error.empty()) std::abort();
  platform::sim::PpmImage image;
  std::string reason;
  if (platform::sim::parsePpm(std::string(reinterpret_cast<const char*>(data), size), image,
                              reason)) {
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3)
      std::abort();
  } else if (reason.empty()) {
    std::abort();
  }
  return 0;
}
