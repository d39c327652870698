// The frame hand-over between a fast capture thread and the caller. Built a second time
// with ThreadSanitizer (see CMakeLists.txt), which then checks the kit's locking as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "platform/capture/capture.h"
#include "platform/capture/sim.h"
#include "platform/sim/scenario.h"

namespace {

TEST(FrameHandOverTest, AFastCaptureThreadNeverHandsOverAMixedFrame) {
  // A 160 × 120 camera at 1000 frames a second whose uniform value changes every
  // millisecond: a copy that overlapped a delivery would hold two values.
  std::string json = R"({"cameras": [{"sizes": [[160, 120]], "fps": 1000, "frames": [)";
  for (int i = 0; i < 5000; ++i)
    json += (i ? "," : "") + std::string(R"({"at": )") + std::to_string(i * 0.001) +
            R"(, "value": )" + std::to_string(i % 256) + "}";
  json += "]}]}";
  platform::sim::Scenario scenario;
  std::string error;
  ASSERT_TRUE(platform::sim::parseScenario(json, scenario, error)) << error;
  platform::sim::Journal journal("");
  platform::SteadyClock clock;  // the capture thread runs free, as on a real camera
  platform::sim::SimCapture backend(scenario.cameras, journal, clock);
  platform::CaptureKit kit(backend);
  kit.setReporting(false);
  ASSERT_TRUE(kit.setUp(0, 160, 120));

  std::vector<std::uint8_t> buffer(kit.frameBytes(0));
  std::set<int> values;
  int copies = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (copies < 200 && std::chrono::steady_clock::now() < deadline) {
    if (!kit.hasNewFrame(0)) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_TRUE(kit.copyFrame(0, buffer.data(), buffer.size(), copies % 2 == 0, copies % 3 == 0));
    const std::uint8_t first = buffer.front();
    ASSERT_TRUE(
        std::all_of(buffer.begin(), buffer.end(), [first](std::uint8_t b) { return b == first; }))
        << "copy " << copies;
    values.insert(first);
    ++copies;
  }
  EXPECT_GE(copies, 50);
  EXPECT_GE(values.size(), 20u) << "the frames kept changing while they were copied";
  kit.stop(0);
  EXPECT_FALSE(kit.hasNewFrame(0));
}

}  // namespace
