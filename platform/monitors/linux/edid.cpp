#include "platform/monitors/linux/edid.h"

#include <cctype>
#include <cstdio>

namespace platform {

namespace {

constexpr std::size_t kBaseBlockSize = 128;
constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// The four 18-byte descriptors of the base block.
constexpr std::size_t kDescriptorOffsets[4] = {54, 72, 90, 108};
constexpr std::size_t kDescriptorTextSize = 13;
constexpr std::uint8_t kProductNameTag = 0xFC;
constexpr std::uint8_t kSerialTextTag = 0xFF;

bool hasHeader(const std::uint8_t* edid, std::size_t size) {
  if (!edid || size < kBaseBlockSize) return false;
  for (std::size_t i = 0; i < sizeof kHeader; ++i)
    if (edid[i] != kHeader[i]) return false;
  return true;
}

// The text of the first display descriptor with `tag`: up to 13 characters, cut at the
// line feed (or carriage return) that ends it, the padding blanks after it removed; `found` tells
// whether there was one.
std::string descriptorText(const std::uint8_t* edid, std::uint8_t tag, bool& found) {
  found = false;
  for (const std::size_t offset : kDescriptorOffsets) {
    const std::uint8_t* d = edid + offset;
    // A display descriptor, not a timing: zero pixel clock and zero reserved bytes.
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != tag) continue;
    found = true;
    std::string text;
    for (std::size_t i = 0; i < kDescriptorTextSize; ++i) {
      const std::uint8_t c = d[5 + i];
      if (c == 0x0A || c == 0x0D || c == 0x00) break;
      text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  return {};
}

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
  if (!hasHeader(edid, size)) return {};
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

std::string edidIdentity(const std::uint8_t* edid, std::size_t size) {
  if (!hasHeader(edid, size)) return {};
  // Bytes 8-9: three letters of five bits each, big-endian; 10-11 the product code and
  // 12-15 the serial number, little-endian.
  const unsigned maker = static_cast<unsigned>(edid[8] << 8 | edid[9]);
  std::string identity;
  for (const int shift : {10, 5, 0}) {
    const unsigned letter = (maker >> shift) & 0x1F;
    identity.push_back(letter >= 1 && letter <= 26 ? static_cast<char>('A' + letter - 1) : '_');
  }
  const unsigned product = static_cast<unsigned>(edid[11] << 8 | edid[10]);
  const unsigned long serial = static_cast<unsigned long>(edid[15]) << 24 |
                               static_cast<unsigned long>(edid[14]) << 16 |
                               static_cast<unsigned long>(edid[13]) << 8 | edid[12];
  char numbers[32];
  std::snprintf(numbers, sizeof numbers, "-%04X-%08lX", product, serial);
  identity += numbers;
  bool found = false;
  const std::string text = descriptorText(edid, kSerialTextTag, found);
  if (found) {
    identity.push_back('-');
    for (const char c : text)
      identity.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c
                                                                                             : '_');
  }
  return identity;
}

}  // namespace platform
