// The frame average beside a plain streaming read of the same bytes (16-byte loads OR-ed
// together, the least a pass over memory can do)
// on 160 × 120, 640 × 480 and 1920 × 1080 RGB frames, then the ratio of their times.
//
// Usage: frame_average [Google Benchmark flags, e.g. --benchmark_min_time=0.5]
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sensor/measure.h"

namespace {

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

// Whether a run ended early. Google Benchmark 1.8 replaced the flag `error_occurred` with
// `skipped` (skipped with a message or with an error); the overload taking `int` is chosen
// where the run has `skipped`, the other one where it has only `error_occurred`.
template <typename R>
auto endedEarly(const R& run, int) -> decltype(static_cast<bool>(run.skipped)) {
  return static_cast<bool>(run.skipped);
}
template <typename R>
bool endedEarly(const R& run, long) {
  return run.error_occurred;
}

// Records each benchmark's time per iteration while the console shows them as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !endedEarly(run, 0))
        times[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

constexpr int kSizes[][2] = {{160, 120}, {640, 480}, {1920, 1080}};

std::vector<std::uint8_t> frameOf(benchmark::State& state) {
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(state.range(0)) * state.range(1) * 3);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  return frame;
}

void StreamingRead(benchmark::State& state) {
  const auto frame = frameOf(state);
  for (auto _ : state) benchmark::DoNotOptimize(streamingRead(frame.data(), frame.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void FrameAverage(benchmark::State& state) {
  const auto frame = frameOf(state);
  for (auto _ : state) benchmark::DoNotOptimize(sensor::frameAverage(frame.data(), frame.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& size : kSizes) {
    benchmark::RegisterBenchmark("StreamingRead", StreamingRead)->Args({size[0], size[1]});
    benchmark::RegisterBenchmark("FrameAverage", FrameAverage)->Args({size[0], size[1]});
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratio: the streaming read's time over the average's (1.0: as fast as reading).
  for (const auto& size : kSizes) {
    const std::string args = std::to_string(size[0]) + "/" + std::to_string(size[1]);
    const auto read = reporter.times.find("StreamingRead/" + args);
    const auto average = reporter.times.find("FrameAverage/" + args);
    if (read == reporter.times.end() || average == reporter.times.end()) continue;
    std::printf("%dx%d: frame average at %.2f of a streaming read\n", size[0], size[1],
                read->second / average->second);
  }
  benchmark::Shutdown();
  return 0;
}
