/*
 * Checks the arithmetic that turns a camera frame into a light reading, without any camera. Byte
 * sums are compared with a plain loop, which is itself checked against std::accumulate, and the
 * frame average is tested on top of them. Tables of cases then pin down when a series of readings
 * counts as settled and how a mean, exposure and gain become a scene value and a reading from 0 to
 * 255.
 */
#include "sensor/measure.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <utility>
#include <vector>

namespace {

TEST(FrameAverageTest, TruncatesTheMeanOfAllBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::int32_t average;
  };
  // Alternates a and b, starting with a. With an even n the mean lies exactly halfway: 254 and 255
  // give 254.5, which must become 254, where rounding could give 255.
  auto halves = [](std::uint8_t a, std::uint8_t b, std::size_t n) {
    std::vector<std::uint8_t> v(n, a);
    for (std::size_t i = 1; i < n; i += 2) v[i] = b;
    return v;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(160 * 120 * 3, 0), 0},
      {std::vector<std::uint8_t>(160 * 120 * 3, 255), 255},
      {halves(0, 1, 160 * 120 * 3), 0},
      {halves(254, 255, 160 * 120 * 3), 254},
      {{7}, 7},
      {{1, 2}, 1},
      {{}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sensor::frameAverage(c.bytes.data(), c.bytes.size()), c.average)
        << c.bytes.size() << " bytes";
}

// Every way of adding, and the one byteSum picks, against the plain loop.
std::vector<std::pair<const char*, std::uint64_t (*)(const std::uint8_t*, std::size_t)>> sums() {
  std::vector<std::pair<const char*, std::uint64_t (*)(const std::uint8_t*, std::size_t)>> all{
      {"byteSum", sensor::byteSum}};
#if defined(SOLMIRA_BYTE_SUM_X86)
  all.emplace_back("sse2", sensor::sums::sse2);
  // AVX2 instructions would kill the process on a processor that lacks them.
  if (sensor::sums::avx2Available()) all.emplace_back("avx2", sensor::sums::avx2);
#endif
  return all;
}

TEST(FrameAverageTest, SumsEveryByteAtAnyLengthAndAlignmentWithoutOverflow) {
  std::mt19937 random(5);
  // The spare 64 bytes leave room for the largest offset and count, 32 + 4000 = 4032. The fixed
  // seed repeats the same bytes on every run.
  std::vector<std::uint8_t> bytes(4096 + 64);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  for (const auto& [name, sum] : sums())
    for (std::size_t offset = 0; offset < 33; ++offset)
      for (const std::size_t count :
           {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 129u, 4000u}) {
        ASSERT_EQ(sum(bytes.data() + offset, count),
                  sensor::sums::plain(bytes.data() + offset, count))
            << name << ": offset " << offset << ", " << count << " bytes";
      }
  // The plain loop itself, against the standard library's.
  EXPECT_EQ(sensor::sums::plain(bytes.data(), bytes.size()),
            std::accumulate(bytes.begin(), bytes.end(), std::uint64_t{0}));
  // A frame far larger than 32 bits of sum allow: 255 × 3 × 8 Mpixel.
  const std::vector<std::uint8_t> white(3840 * 2160 * 3, 255);
  // The sum is 6,345,216,000, while 32 bits end at 4,294,967,295.
  for (const auto& [name, sum] : sums())
    EXPECT_EQ(sum(white.data(), white.size()), 255ull * white.size()) << name;
  EXPECT_EQ(sensor::frameAverage(white.data(), white.size()), 255);
}

TEST(SettledTest, TheLastThreeReadingsWithinTwoOfEachOther) {
  const struct {
    std::vector<std::int32_t> readings;
    bool settled;
  } cases[] = {
      {{}, false},
      {{100, 100}, false},
      {{100, 100, 100}, true},
      {{90, 100, 102, 101}, true},
      {{100, 102, 100}, true},
      {{100, 103, 101}, false},
      {{100, 101, 97}, false},
      {{40, 60, 80, 81, 82}, true},
  };
  // The spread of the last three decides, not the step between neighbours: 100, 101, 97 spans 4
  // and fails, while the 90 before 100, 102, 101 is ignored.
  for (const auto& c : cases)
    EXPECT_EQ(sensor::settled(c.readings), c.settled) << testing::PrintToString(c.readings);
}

TEST(SceneTest, MeanOverExposureAndGainOnALogScaleBetweenTheAnchors) {
  EXPECT_EQ(sensor::sceneValue(128, 1.0 / 64, 1.0), 8192.0);
  EXPECT_EQ(sensor::sceneValue(100, 0.01, 4.0), 2500.0);
  const struct {
    double scene;
    std::int32_t reading;
  } cases[] = {{0.0, 0},       {50.0, 0},      {100.0, 0},      {1000.0, 85}, {10000.0, 170},
               {31622.7, 212}, {99999.0, 254}, {100000.0, 255}, {1e9, 255}};
  // Three decades separate the anchors, so each is worth 85: 1000 gives 85 and 10000 gives 170.
  // Fractions are cut off, so 99999 stays at 254, and scenes outside the anchors, zero included,
  // are held at 0 or 255.
  for (const auto& c : cases)
    EXPECT_EQ(sensor::sceneReading(c.scene, 100.0, 100000.0), c.reading) << c.scene;
}

}  // namespace
