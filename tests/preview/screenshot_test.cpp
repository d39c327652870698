// What a person sees: a screenshot of the X server's screen, taken from outside the GL,
// of a known frame of colour blocks. It is kept as preview_screenshot.png in the test's
// working directory.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "preview/frame_texture.h"
#include "tests/preview/gl_session.h"

namespace {

using Rgb = std::array<std::uint8_t, 3>;

// The blocks as they should appear on the screen, top row first; each is 40 × 40.
constexpr int kColumns = 4;
constexpr int kRows = 3;
constexpr int kBlock = 40;
constexpr Rgb kBlocks[kRows][kColumns] = {
    {{0xff, 0x00, 0x00}, {0x00, 0xff, 0x00}, {0x00, 0x00, 0xff}, {0xff, 0xff, 0xff}},
    {{0xff, 0xff, 0x00}, {0x00, 0xff, 0xff}, {0xff, 0x00, 0xff}, {0x00, 0x00, 0x00}},
    {{0xff, 0x80, 0x00}, {0x80, 0x80, 0x80}, {0x80, 0x00, 0xff}, {0x00, 0x80, 0x80}}};

// A binary PPM's pixels, rows top-down; empty when the file is not one of width × height.
std::string readPpm(const std::string& path, int width, int height) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  in >> magic >> w >> h >> maxval;
  in.get();
  if (!in || magic != "P6" || w != width || h != height || maxval != 255) return {};
  std::string data(std::istreambuf_iterator<char>(in), {});
  return data.size() == std::size_t(width) * height * 3 ? data : std::string();
}

// "" when every block's inside (two pixels off its edges) has its exact colour.
std::string blockMismatches(const std::string& shot, int width) {
  if (shot.empty()) return "no screenshot";
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      for (int y = row * kBlock + 2; y < (row + 1) * kBlock - 2; ++y) {
        for (int x = column * kBlock + 2; x < (column + 1) * kBlock - 2; ++x) {
          const auto* p =
              reinterpret_cast<const std::uint8_t*>(&shot[(std::size_t(y) * width + x) * 3]);
          const Rgb& want = kBlocks[row][column];
          if (p[0] != want[0] || p[1] != want[1] || p[2] != want[2]) {
            return "block " + std::to_string(row) + "," + std::to_string(column) + " at (" +
                   std::to_string(x) + ", " + std::to_string(y) + ") shows " +
                   std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
          }
        }
      }
    }
  }
  return {};
}

TEST(PreviewScreenshot, ColourBlocksShowUprightInTheirColours) {
  const int width = kColumns * kBlock;
  const int height = kRows * kBlock;
  gltest::Window window(width, height);
  glfwSetWindowPos(window.handle(), 0, 0);

  // The frame as the application holds it: rows bottom-up.
  gltest::Frame frame = gltest::solidFrame(width, height, 0, 0, 0);
  for (int y = 0; y < height; ++y) {
    const int rowFromTop = (height - 1 - y) / kBlock;
    for (int x = 0; x < width; ++x) {
      const Rgb& c = kBlocks[rowFromTop][x / kBlock];
      std::copy(c.begin(), c.end(), &frame.rgb[(std::size_t(y) * width + x) * 3]);
    }
  }
  frameTexture texture(width, height);
  texture.upload(frame.rgb.data(), width, height);

  int left = -1, top = -1;
  glfwGetWindowPos(window.handle(), &left, &top);
  // 8 bits a channel, as readPpm takes them: ImageMagick 7 otherwise writes the PPM at the
  // least depth that holds its colours (a maximum of 1 for a black screen).
  const std::string grab =
      std::string(SOLMIRA_IMPORT) + " -display " + gltest::display() + " -window root -crop " +
      std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(left) + "+" +
      std::to_string(top) + " +repage preview_screenshot.png && " + SOLMIRA_CONVERT +
      " preview_screenshot.png -depth 8 ppm:preview_screenshot.ppm";
  // The server shows the frame once the swapped buffer has reached it; look until it does.
  std::string problem = "not drawn";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!problem.empty() && std::chrono::steady_clock::now() < deadline) {
    window.clear();
    setPixelView(width, height);
    texture.render(width, height);
    window.swap();
    glfwPollEvents();
    ASSERT_EQ(std::system(grab.c_str()), 0) << grab;
    problem = blockMismatches(readPpm("preview_screenshot.ppm", width, height), width);
    if (!problem.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(problem, "");
}

}  // namespace
