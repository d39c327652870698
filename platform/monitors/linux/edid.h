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

// Who the monitor is, from the base block: the manufacturer's three letters, the product
// code and the serial number (hexadecimal), and the serial text (descriptor tag 0xFF)
// when there is one, as "DEL-A112-00000000-7XK2". Only letters, digits, '-', '.' and '_'
// (others become '_'), so that it fits in one field of a text file. Empty when `size` is
// shorter than a base block or the header is not an EDID header.
std::string edidIdentity(const std::uint8_t* edid, std::size_t size);

}  // namespace platform
