// The monitor name in an EDID: pure parsing of the bytes a connector or a DDC/CI
// display reports, so it can be checked on any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The display product name (descriptor tag 0xFC) of the EDID's base block: 13 characters
// a descriptor, cut at the line feed, carriage return or NUL that ends it, with the
// padding blanks after it removed. A name that fills its descriptor goes on in the next
// name descriptor ("Nvidia Defaul" + "t Flat Panel"). Bytes outside printable ASCII become
// '?'. Empty when `size` is shorter than a base block, the header is not an EDID header,
// or no name descriptor is present.
std::string edidMonitorName(const std::uint8_t* edid, std::size_t size);

}  // namespace platform
