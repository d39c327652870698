// The frame average beside a plain streaming read of the same bytes (16-byte loads OR-ed
// together, the least a pass over memory can do) on 640 × 480 and 1920 × 1080 RGB frames.
// Prints each one's best time per frame and their ratio (read time ÷ average time).
//
// Usage: frame_average [rounds]
#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sensor/measure.h"

namespace {

volatile std::uint64_t g_sink;

__attribute__((noinline)) std::uint64_t streamingRead(const std::uint8_t* bytes, std::size_t n) {
  __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const auto* p = reinterpret_cast<const __m128i*>(bytes + i);
    a = _mm_or_si128(a, _mm_loadu_si128(p));
    b = _mm_or_si128(b, _mm_loadu_si128(p + 1));
    c = _mm_or_si128(c, _mm_loadu_si128(p + 2));
    d = _mm_or_si128(d, _mm_loadu_si128(p + 3));
  }
  const __m128i all = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
  std::uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), all);
  return lanes[0] | lanes[1];
}

// Seconds per call, the best of `rounds` rounds of enough calls to take a few ms.
template <typename F>
double best(F f, int rounds) {
  double bestTime = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const int calls = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < calls; ++k) g_sink = f();
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bestTime = std::min(bestTime, t / calls);
  }
  return bestTime;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int sizes[][2] = {{640, 480}, {1920, 1080}};
  for (const auto& size : sizes) {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(size[0]) * size[1] * 3);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
    const double read = best([&] { return streamingRead(frame.data(), frame.size()); }, rounds);
    const double average = best(
        [&] {
          return static_cast<std::uint64_t>(sensor::frameAverage(frame.data(), frame.size()));
        },
        rounds);
    std::printf("%dx%d: streaming read %.1f us, frame average %.1f us, ratio %.2f\n", size[0],
                size[1], read * 1e6, average * 1e6, read / average);
  }
  return 0;
}
