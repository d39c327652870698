// The frame average beside the fastest streaming read of the same bytes this CPU can do
// (32-byte AVX2 loads OR-ed together where the CPU has AVX2, 16-byte SSE2 loads
// otherwise: the least a pass over memory can do), on 160 × 120, 640 × 480 and
// 1920 × 1080 RGB frames, hot (one frame read again and again, in cache) and cold (each
// pass the next frame of a ring four times the size of the last-level cache, so every
// frame comes from memory). The runs of all of them are interleaved at random in this
// one process, several times each; the ratios are of the medians.
//
// Usage: frame_average [Google Benchmark flags, e.g. --benchmark_repetitions=20]
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sensor/measure.h"

namespace {

__attribute__((noinline)) std::uint64_t readSse2(const std::uint8_t* bytes, std::size_t n) {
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

__attribute__((noinline, target("avx2"))) std::uint64_t readAvx2(const std::uint8_t* bytes,
                                                                 std::size_t n) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const auto* p = reinterpret_cast<const __m256i*>(bytes + i);
    a = _mm256_or_si256(a, _mm256_loadu_si256(p));
    b = _mm256_or_si256(b, _mm256_loadu_si256(p + 1));
    c = _mm256_or_si256(c, _mm256_loadu_si256(p + 2));
    d = _mm256_or_si256(d, _mm256_loadu_si256(p + 3));
  }
  const __m256i all = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
  std::uint64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), all);
  return lanes[0] | lanes[1] | lanes[2] | lanes[3];
}

const bool kAvx2 = __builtin_cpu_supports("avx2");

std::uint64_t streamingRead(const std::uint8_t* bytes, std::size_t n) {
  return kAvx2 ? readAvx2(bytes, n) : readSse2(bytes, n);
}

// The frames passes read: the first of a ring for hot runs, each in turn for cold ones.
// The ring spans four times the last-level cache (at least 128 MB), filled once, so that
// no page is first touched while timed.
const std::vector<std::uint8_t>& ring() {
  static const std::vector<std::uint8_t> bytes = [] {
    long cache = 0;
#ifdef _SC_LEVEL3_CACHE_SIZE
    cache = sysconf(_SC_LEVEL3_CACHE_SIZE);
#endif
    const std::size_t size =
        std::max<std::size_t>(128u << 20, 4 * static_cast<std::size_t>(std::max(cache, 0L)));
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7);
    return v;
  }();
  return bytes;
}

template <std::uint64_t (*Pass)(const std::uint8_t*, std::size_t)>
void run(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * state.range(1) * 3;
  const bool cold = state.range(2) != 0;
  const std::vector<std::uint8_t>& bytes = ring();
  const std::size_t frames = bytes.size() / size;
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pass(bytes.data() + next * size, size));
    if (cold && ++next == frames) next = 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

std::uint64_t frameAverage(const std::uint8_t* bytes, std::size_t n) {
  return static_cast<std::uint64_t>(sensor::frameAverage(bytes, n));
}

// The sum the average falls back to on a CPU without AVX2, for comparison.
std::uint64_t sse2Sum(const std::uint8_t* bytes, std::size_t n) {
  return sensor::sums::sse2(bytes, n);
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

// Records every run's time per iteration while the console shows them as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !endedEarly(run, 0))
        times[run.run_name.function_name + "/" + run.run_name.args].push_back(
            run.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> times;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr int kSizes[][2] = {{160, 120}, {640, 480}, {1920, 1080}};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& size : kSizes)
    for (const int cold : {0, 1}) {
      benchmark::RegisterBenchmark("StreamingRead", run<streamingRead>)
          ->Args({size[0], size[1], cold});
      benchmark::RegisterBenchmark("FrameAverage", run<frameAverage>)
          ->Args({size[0], size[1], cold});
      benchmark::RegisterBenchmark("Sse2Sum", run<sse2Sum>)->Args({size[0], size[1], cold});
    }
  // Unless told otherwise: every benchmark 9 times, the runs in a random order.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string minTime = "--benchmark_min_time=0.1";
  const auto given = [&](const char* flag) {
    return std::any_of(args.begin() + 1, args.end(), [&](const char* a) {
      return std::strncmp(a, flag, std::strlen(flag)) == 0;
    });
  };
  if (!given("--benchmark_repetitions")) args.push_back(repetitions.data());
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
  if (!given("--benchmark_min_time")) args.push_back(minTime.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  ring();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratio: the streaming read's median time over the average's (1.0: as fast as
  // reading the bytes).
  std::printf("\nstreaming read: %s loads; frame average: %s sums\n",
              kAvx2 ? "AVX2 32-byte" : "SSE2 16-byte",
              sensor::sums::avx2Available() ? "AVX2" : "SSE2");
  for (const auto& size : kSizes)
    for (const int cold : {0, 1}) {
      const std::string key =
          std::to_string(size[0]) + "/" + std::to_string(size[1]) + "/" + std::to_string(cold);
      const auto read = reporter.times.find("StreamingRead/" + key);
      const auto average = reporter.times.find("FrameAverage/" + key);
      const auto sse2 = reporter.times.find("Sse2Sum/" + key);
      if (read == reporter.times.end() || average == reporter.times.end() ||
          sse2 == reporter.times.end())
        continue;
      const double r = median(read->second), a = median(average->second), s = median(sse2->second);
      std::printf(
          "%dx%d %s: frame average %.2f us, streaming read %.2f us: %.2f of a streaming read "
          "(SSE2 sums %.2f us: %.2f)\n",
          size[0], size[1], cold ? "cold" : "hot", a / 1e3, r / 1e3, r / a, s / 1e3, r / s);
    }
  benchmark::Shutdown();
  return 0;
}
