// The selector match against a description record: records without a terminator and
// characters with no form in the locale must never read past the record.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brightness/selector.h"
#include "platform/monitors/monitors.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: running index; then the selector up to a 0 byte; the rest fills the
  // description record as raw wide characters, exactly 128 of them on the heap so that
  // reading past the record is caught.
  const int index = data[0] % 16;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const std::size_t restSize = size - 1;
  const std::size_t selectorLength = strnlen(rest, restSize);
  const std::string selector(rest, selectorLength);
  const std::uint8_t* raw = data + 1 + std::min(restSize, selectorLength + 1);
  const std::size_t rawSize = size - static_cast<std::size_t>(raw - data);

  auto* record = new wchar_t[platform::kPhysicalMonitorDescriptionSize];
  for (int i = 0; i < platform::kPhysicalMonitorDescriptionSize; ++i) {
    wchar_t c = static_cast<wchar_t>(0x41 + i % 26);
    if (rawSize) {
      std::uint32_t v = 0;
      for (std::size_t b = 0; b < sizeof(wchar_t); ++b)
        v = (v << 8) | raw[(i * sizeof(wchar_t) + b) % rawSize];
      c = static_cast<wchar_t>(v);
    }
    record[i] = c;
  }
  const std::string description =
      brightness::narrowDescription(record, platform::kPhysicalMonitorDescriptionSize);
  const bool picked = brightness::selectorPicks(selector.c_str(), index, description);
  // The description itself as the selector always picks the monitor.
  if (!brightness::selectorPicks(description.c_str(), index, description) &&
      description.find('\0') == std::string::npos)
    std::abort();
  // "-1" picks every monitor.
  if (selector == "-1" && !picked) std::abort();
  delete[] record;
  return 0;
}
