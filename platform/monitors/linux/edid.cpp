#include "platform/monitors/linux/edid.h"

namespace platform {

namespace {

constexpr std::size_t kBaseBlockSize = 128;
constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// The four 18-byte descriptors of the base block.
constexpr std::size_t kDescriptorOffsets[4] = {54, 72, 90, 108};
constexpr std::size_t kDescriptorTextSize = 13;
constexpr std::uint8_t kProductNameTag = 0xFC;

}  // namespace

std::string edidMonitorName(const std::uint8_t* edid, std::size_t size) {
  if (!edid || size < kBaseBlockSize) return {};
  for (std::size_t i = 0; i < sizeof kHeader; ++i)
    if (edid[i] != kHeader[i]) return {};

  for (const std::size_t offset : kDescriptorOffsets) {
    const std::uint8_t* d = edid + offset;
    // A display descriptor, not a timing: zero pixel clock and zero reserved bytes.
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != kProductNameTag) continue;
    std::string name;
    for (std::size_t i = 0; i < kDescriptorTextSize; ++i) {
      const std::uint8_t c = d[5 + i];
      if (c == 0x0A || c == 0x00) break;
      name.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
  }
  return {};
}

}  // namespace platform
