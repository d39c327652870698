// Real OpenGL for the preview tests: a private X server (Xvfb, Mesa's software renderer
// behind it) started for the test process, and GLFW windows on it with their context
// current.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct GLFWwindow;

namespace gltest {

// The display name of the test process's X server, e.g. ":3".
const std::string& display();

// A window of exactly width × height client pixels whose context is current while the
// object lives. The viewport covers it and it is cleared to kClearColour.
class Window {
 public:
  Window(int width, int height);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void makeCurrent();
  // Leaves this thread without a current context.
  void release();
  void clear();
  // The back buffer, rows bottom-up, tightly packed RGB.
  std::vector<std::uint8_t> readPixels() const;
  void swap();
  GLFWwindow* handle() const { return m_window; }

  int width;
  int height;

 private:
  GLFWwindow* m_window = nullptr;
};

inline constexpr std::uint8_t kClearColour[3] = {0x20, 0x40, 0x60};

// A tightly packed RGB frame, rows bottom-up like the application's frame buffer.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  const std::uint8_t* at(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

// A frame in which every pixel up to 4096 × 256 has a colour of its own.
Frame patternFrame(int width, int height);
Frame solidFrame(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// "" when `pixels` (width × height RGB, bottom-up) holds `expected(x, y)` everywhere;
// otherwise how many pixels differ and where the first is.
template <typename Expected>
std::string mismatches(const std::vector<std::uint8_t>& pixels, int width, int height,
                       Expected expected) {
  long count = 0;
  std::string first;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* got = &pixels[(std::size_t(y) * width + x) * 3];
      const std::array<std::uint8_t, 3> want = expected(x, y);
      if (got[0] == want[0] && got[1] == want[1] && got[2] == want[2]) continue;
      if (count++ == 0) {
        char text[120];
        std::snprintf(text, sizeof text, "first at (%d, %d): got %d,%d,%d want %d,%d,%d", x, y,
                      got[0], got[1], got[2], want[0], want[1], want[2]);
        first = text;
      }
    }
  }
  return count == 0 ? std::string() : std::to_string(count) + " pixels differ, " + first;
}

}  // namespace gltest
