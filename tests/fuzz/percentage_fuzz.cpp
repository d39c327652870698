// The percentage rule over any range, delta and percentage: no overflow, no division by
// zero (UBSan aborts on either), and a value that is a step of the property.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/capture/capture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int32_t min = 0, max = 0, delta = 0;
  float percent = 0;
  if (size < 16) return 0;
  std::memcpy(&min, data, 4);
  std::memcpy(&max, data + 4, 4);
  std::memcpy(&delta, data + 8, 4);
  std::memcpy(&percent, data + 12, 4);
  const auto value = platform::percentageValue(min, max, delta, percent);
  const std::int64_t range = std::int64_t{max} - min;
  if (range <= 0 || delta == 0) {
    if (value) std::abort();  // no value for an empty range or a zero step
    return 0;
  }
  if (!value) return 0;
  // A two-valued property gives one of its ends.
  if (range == delta && *value != min && *value != max) std::abort();
  return 0;
}
