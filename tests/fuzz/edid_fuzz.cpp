// The EDID name parser: any bytes give printable characters only, at most 13 from each
// of the four descriptors (a name that fills one goes on in the next), read only from
// the bytes given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/monitors/linux/edid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size heap copy, so a read past the end is caught.
  auto* copy = new std::uint8_t[size ? size : 1];
  if (size) std::memcpy(copy, data, size);
  const std::string name = platform::edidMonitorName(copy, size);
  delete[] copy;
  if (name.size() > 4 * 13) std::abort();
  for (const char c : name)
    if (c < 0x20 || c > 0x7E) std::abort();
  return 0;
}
