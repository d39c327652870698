#include "sensor/measure.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sensor {

std::uint64_t byteSum(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // psadbw against zero adds 16 bytes into two 64-bit lanes at once; four accumulators
  // keep the adds off the loads' critical path.
  const __m128i zero = _mm_setzero_si128();
  __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
  for (; i + 64 <= count; i += 64) {
    const auto* p = reinterpret_cast<const __m128i*>(bytes + i);
    a0 = _mm_add_epi64(a0, _mm_sad_epu8(_mm_loadu_si128(p), zero));
    a1 = _mm_add_epi64(a1, _mm_sad_epu8(_mm_loadu_si128(p + 1), zero));
    a2 = _mm_add_epi64(a2, _mm_sad_epu8(_mm_loadu_si128(p + 2), zero));
    a3 = _mm_add_epi64(a3, _mm_sad_epu8(_mm_loadu_si128(p + 3), zero));
  }
  for (; i + 16 <= count; i += 16)
    a0 = _mm_add_epi64(
        a0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)), zero));
  const __m128i total = _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3));
  alignas(16) std::uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), total);
  sum = lanes[0] + lanes[1];
#endif
  for (; i < count; ++i) sum += bytes[i];
  return sum;
}

std::int32_t frameAverage(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return 0;
  return static_cast<std::int32_t>(byteSum(bytes, count) / count);
}

std::int32_t controlLaw(std::int32_t average, std::int32_t shift) {
  const std::int64_t percent = static_cast<std::int64_t>(average) * 100 / 255 + shift;
  if (percent > INT32_MAX) return INT32_MAX;
  if (percent < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(percent);
}

double sceneValue(std::int32_t mean, double exposureSeconds, double gain) {
  return mean / (exposureSeconds * gain);
}

std::int32_t sceneReading(double scene, double dark, double bright) {
  if (!(scene > dark)) return 0;
  if (scene >= bright) return 255;
  return static_cast<std::int32_t>(255.0 * std::log(scene / dark) / std::log(bright / dark));
}

bool settled(std::span<const std::int32_t> readings) {
  if (readings.size() < 3) return false;
  const auto last = readings.last(3);
  const auto [low, high] = std::minmax({last[0], last[1], last[2]});
  return high - low <= 2;
}

}  // namespace sensor
