// The files a scenario names: read whole, and only when they are regular files of a
// bounded size, so a scenario that names /dev/zero or a FIFO is refused, not read forever
// or waited on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::sim {

// Reads `path` into `text` when it is a regular file smaller than `limit` bytes. On
// failure returns false and says why in `error`.
bool readRegularFile(const std::string& path, std::size_t limit, std::string& text,
                     std::string& error);

// A binary PPM (P6, 8 bits per channel): RGB triplets, rows top-down.
struct PpmImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Parses a binary PPM: "P6", blanks (with # comments), width, height and maxval as
// decimal numbers, maxval 255, one blank, then width × height × 3 bytes. On failure
// returns false and says why in `error`.
bool parsePpm(const std::string& data, PpmImage& image, std::string& error);

// Reads and parses a binary PPM file.
bool readPpm(const std::string& path, PpmImage& image, std::string& error);

}  // namespace platform::sim
