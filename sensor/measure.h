// The pure arithmetic of the measurement step: the mean byte value of a frame, the scene
// reading and the settling of samples. The control law is brightness/target.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// x86 with SSE2 under GCC or Clang: byteSum uses 32-byte AVX2 sums where the CPU has
// them, 16-byte SSE2 sums otherwise.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__) && \
    (defined(__GNUC__) || defined(__clang__))
#define SOLMIRA_BYTE_SUM_X86 1
#endif

namespace sensor {

// The sum of `count` bytes, each taken as 0..255.
std::uint64_t byteSum(const std::uint8_t* bytes, std::size_t count);

// The mean of `count` bytes, truncated; 0 for no bytes.
std::int32_t frameAverage(const std::uint8_t* bytes, std::size_t count);

// The ways byteSum adds, each giving the same sum, for tests and benchmarks.
namespace sums {
std::uint64_t plain(const std::uint8_t* bytes, std::size_t count);
#if defined(SOLMIRA_BYTE_SUM_X86)
std::uint64_t sse2(const std::uint8_t* bytes, std::size_t count);
// Only where avx2Available().
std::uint64_t avx2(const std::uint8_t* bytes, std::size_t count);
bool avx2Available();
#endif
}  // namespace sums

// The scene's brightness from a frame's mean: mean / (exposure seconds × gain).
double sceneValue(std::int32_t mean, double exposureSeconds, double gain);

// A scene value on a log scale: 0 at `dark` or below, 255 at `bright` or above, in between
// 255 × ln(scene / dark) / ln(bright / dark), truncated. `dark` must lie below `bright`.
std::int32_t sceneReading(double scene, double dark, double bright);

// True when the last three readings lie within ±2 of each other (the largest less the
// smallest is at most 2): the camera's own adjustments have come to rest.
bool settled(std::span<const std::int32_t> readings);

}  // namespace sensor
