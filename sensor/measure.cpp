/*
 * Turns a frame's bytes into a light reading from 0 to 255 and tells when successive readings have
 * stopped moving. frameAverage divides the total from byteSum, which picks the widest summing
 * routine the CPU can run. That mean can serve as the reading itself, or pass through sceneValue
 * and then sceneReading, which take out the camera's exposure and gain. Nothing is remembered
 * between calls except the CPU check.
 */
#include "sensor/measure.h"

#include <algorithm>
#include <cmath>

#if defined(SOLMIRA_BYTE_SUM_X86)
#include <immintrin.h>
#endif

namespace sensor {

namespace sums {

// Also finishes the tail that the vector versions leave over, so it must accept a count of 0.
std::uint64_t plain(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

#if defined(SOLMIRA_BYTE_SUM_X86)

// psadbw against zero adds 16 bytes into two 64-bit lanes at once; four accumulators
// keep the adds off the loads' critical path.
std::uint64_t sse2(const std::uint8_t* bytes, std::size_t count) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    const auto* p = reinterpret_cast<const __m128i*>(bytes + i);
    a0 = _mm_add_epi64(a0, _mm_sad_epu8(_mm_loadu_si128(p), zero));
    a1 = _mm_add_epi64(a1, _mm_sad_epu8(_mm_loadu_si128(p + 1), zero));
    a2 = _mm_add_epi64(a2, _mm_sad_epu8(_mm_loadu_si128(p + 2), zero));
    a3 = _mm_add_epi64(a3, _mm_sad_epu8(_mm_loadu_si128(p + 3), zero));
  }
  // Carries on from the same i, so at most 15 bytes remain for plain(); 100 bytes split into 64,
  // 32 and 4.
  for (; i + 16 <= count; i += 16)
    a0 = _mm_add_epi64(
        a0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)), zero));
  const __m128i total = _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3));
  alignas(16) std::uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), total);
  return lanes[0] + lanes[1] + plain(bytes + i, count - i);
}

// The same over 32 bytes at a time, 128 a pass.
__attribute__((target("avx2"))) std::uint64_t avx2(const std::uint8_t* bytes, std::size_t count) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
  std::size_t i = 0;
  for (; i + 128 <= count; i += 128) {
    const auto* p = reinterpret_cast<const __m256i*>(bytes + i);
    a0 = _mm256_add_epi64(a0, _mm256_sad_epu8(_mm256_loadu_si256(p), zero));
    a1 = _mm256_add_epi64(a1, _mm256_sad_epu8(_mm256_loadu_si256(p + 1), zero));
    a2 = _mm256_add_epi64(a2, _mm256_sad_epu8(_mm256_loadu_si256(p + 2), zero));
    a3 = _mm256_add_epi64(a3, _mm256_sad_epu8(_mm256_loadu_si256(p + 3), zero));
  }
  for (; i + 32 <= count; i += 32)
    a0 = _mm256_add_epi64(
        a0, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i)), zero));
  const __m256i total = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
  // The aligned store faults on an address that is not a multiple of 32; the loads above are
  // unaligned because the frame may start anywhere.
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + plain(bytes + i, count - i);
}

// The compiler runtime reads the CPU's features before main, and counts AVX2 only where
// the OS saves the AVX registers.
bool avx2Available() { return __builtin_cpu_supports("avx2"); }

#endif

}  // namespace sums

std::uint64_t byteSum(const std::uint8_t* bytes, std::size_t count) {
#if defined(SOLMIRA_BYTE_SUM_X86)
  // Evaluated once, on the first call.
  static const bool useAvx2 = sums::avx2Available();
  return useAvx2 ? sums::avx2(bytes, count) : sums::sse2(bytes, count);
#else
  return sums::plain(bytes, count);
#endif
}

std::int32_t frameAverage(const std::uint8_t* bytes, std::size_t count) {
  // Guards the integer division below against a zero divisor.
  if (count == 0) return 0;
  return static_cast<std::int32_t>(byteSum(bytes, count) / count);
}

double sceneValue(std::int32_t mean, double exposureSeconds, double gain) {
  return mean / (exposureSeconds * gain);
}

std::int32_t sceneReading(double scene, double dark, double bright) {
  // Written as a negation so that a NaN scene, such as 0 / 0 from sceneValue, also reads 0 and
  // never reaches the cast.
  if (!(scene > dark)) return 0;
  if (scene >= bright) return 255;
  // With dark 1 and bright 100, a scene of 10 lies halfway in logarithms: 127.5, cut to 127. The
  // ratios need dark above 0.
  return static_cast<std::int32_t>(255.0 * std::log(scene / dark) / std::log(bright / dark));
}

bool settled(std::span<const std::int32_t> readings) {
  // last(3) requires at least three elements.
  if (readings.size() < 3) return false;
  const auto last = readings.last(3);
  // Readings 90, 120, 121, 122 count as settled, since the 90 is ignored and 122 - 120 is 2.
  const auto [low, high] = std::minmax({last[0], last[1], last[2]});
  return high - low <= 2;
}

}  // namespace sensor
