#include "platform/monitors/linux/edid.h"

namespace platform {

namespace {

constexpr std::size_t kBaseBlockSize = 128;
constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// The four 18-byte descriptors of the base block.
constexpr std::size_t kDescriptorOffsets[4] = {54, 72, 90, 108};
constexpr std::size_t kDescriptorTextSize = 13;
constexpr std::uint8_t kProductNameTag = 0xFC;

// A display descriptor (zero pixel clock and zero reserved bytes, not a timing) that
// carries a product name.
bool isNameDescriptor(const std::uint8_t* d) {
  return d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == kProductNameTag;
}

// Appends the text of one name descriptor to `name`; true when it filled all 13
// characters without an end, so that the name may go on in the next name descriptor.
bool appendNameText(const std::uint8_t* d, std::string& name) {
  for (std::size_t i = 0; i < kDescriptorTextSize; ++i) {
    const std::uint8_t c = d[5 + i];
    // A line feed ends the text; some monitors end it with a carriage return instead
    // (or before the line feed), and some with a NUL.
    if (c == 0x0A || c == 0x0D || c == 0x00) return false;
    name.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return true;
}

}  // namespace

std::string edidMonitorName(const std::uint8_t* edid, std::size_t size) {
  if (!edid || size < kBaseBlockSize) return {};
  for (std::size_t i = 0; i < sizeof kHeader; ++i)
    if (edid[i] != kHeader[i]) return {};

  std::string name;
  bool found = false, goesOn = false;
  for (const std::size_t offset : kDescriptorOffsets) {
    const std::uint8_t* d = edid + offset;
    if (!isNameDescriptor(d)) continue;
    if (found && !goesOn) break;
    found = true;
    goesOn = appendNameText(d, name);
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

}  // namespace platform
