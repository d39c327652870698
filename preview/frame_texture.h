// The camera frame as one OpenGL texture, replaced in place by every measured frame.
#pragma once

#include <cstdint>

class frameTexture {
 public:
  // Allocates a width × height RGB texture; needs a current GL context. Without one, the
  // name stays 0 and every operation leaves the GL alone.
  frameTexture(std::int32_t width, std::int32_t height);

  // Replaces the lower-left width × height texels with tightly packed RGB rows, bottom
  // row first. A frame larger than the allocation is refused with a log line.
  void upload(const std::uint8_t* pixels, std::int32_t width, std::int32_t height);

  // Draws the texture as a width × height quad at the origin.
  void render(std::int32_t width, std::int32_t height);

  float m_maxS;
  float m_maxT;
  std::int32_t m_width;
  std::int32_t m_height;
  std::uint32_t* m_textureName;
};

// Sets up the view so that one unit in the plane z = 0 is one pixel of the window's
// client area, origin at the lower left. The first form asks the windowing layer for the
// client size; the second takes it as given. A size without area leaves the matrices as
// they were.
void setPixelView();
void setPixelView(int width, int height);
