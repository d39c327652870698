// The scenario parser: any bytes give a scenario or a reason, never a crash or a throw.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::sim::Scenario scenario;
  std::string error;
  const bool ok = platform::sim::parseScenario(
      std::string_view(reinterpret_cast<const char*>(data), size), scenario, error);
  if (ok != error.empty()) std::abort();
  return 0;
}
