// Number reading of the command line: any text gives a value within 32 bits, and one that
// agrees with a 64-bit reading clamped to the 32-bit range.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::int32_t value = cmdline::readNumber(text.c_str());

  // Cross-check against strtoll on the same prefix, whose range covers every input of up
  // to 18 digits; longer numbers must saturate.
  const char* p = text.c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const char* digits = p + (*p == '+' || *p == '-');
  std::size_t n = 0;
  while (digits[n] >= '0' && digits[n] <= '9') ++n;
  if (n == 0) {
    if (value != 0) std::abort();
    return 0;
  }
  const std::string prefix(p, digits + n);
  if (n <= 18) {
    long long expected = std::strtoll(prefix.c_str(), nullptr, 10);
    if (expected > INT32_MAX) expected = INT32_MAX;
    if (expected < INT32_MIN) expected = INT32_MIN;
    if (value != expected) std::abort();
  } else {
    // Leading zeros aside, more than 18 digits is far outside 32 bits.
    std::size_t first = 0;
    while (first < n && digits[first] == '0') ++first;
    if (n - first > 10 && value != (*p == '-' ? INT32_MIN : INT32_MAX)) std::abort();
  }
  return 0;
}
