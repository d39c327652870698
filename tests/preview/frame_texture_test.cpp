// The preview texture on Mesa's software renderer: what reaches the window's pixels.
#include "preview/frame_texture.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "tests/preview/gl_session.h"

namespace {

using gltest::Frame;
using gltest::kClearColour;
using gltest::mismatches;
using gltest::Window;
using Rgb = std::array<std::uint8_t, 3>;

Rgb rgbOf(const std::uint8_t* p) { return {p[0], p[1], p[2]}; }
const Rgb kClear = {kClearColour[0], kClearColour[1], kClearColour[2]};

// One pass of the sensor loop's drawing: clear, pixel view, quad.
std::vector<std::uint8_t> draw(Window& window, frameTexture& texture, int width, int height) {
  window.clear();
  setPixelView(window.width, window.height);
  texture.render(width, height);
  return window.readPixels();
}

std::string uploadOutput(frameTexture& texture, const Frame& frame, int width, int height) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  texture.upload(frame.rgb.data(), width, height);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

struct ShownCase {
  int frameWidth, frameHeight, windowWidth, windowHeight;
};

class ShownAtFrameSize : public testing::TestWithParam<ShownCase> {};

// A camera-sized frame rendered at its own size lands one texel per pixel from the
// lower-left corner: its first row at the bottom, the parts past the window cut off, the
// clear colour where the window is larger than the frame.
TEST_P(ShownAtFrameSize, OneTexelPerPixelFromTheLowerLeft) {
  const ShownCase c = GetParam();
  Window window(c.windowWidth, c.windowHeight);
  frameTexture texture(c.frameWidth, c.frameHeight);
  const Frame frame = gltest::patternFrame(c.frameWidth, c.frameHeight);

  // The upload reads rows exactly width × 3 bytes apart whatever the GL's own alignment,
  // and leaves that alignment as it found it.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
  EXPECT_EQ(uploadOutput(texture, frame, c.frameWidth, c.frameHeight), "");
  GLint alignment = 0;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  EXPECT_EQ(alignment, 8);
  EXPECT_EQ(texture.m_maxS, 1.0f);
  EXPECT_EQ(texture.m_maxT, 1.0f);

  // The texel colour replaces the vertex colour.
  glColor3f(0.2f, 0.9f, 0.1f);
  const auto pixels = draw(window, texture, c.frameWidth, c.frameHeight);
  EXPECT_EQ(mismatches(pixels, window.width, window.height,
                       [&](int x, int y) {
                         return x < c.frameWidth && y < c.frameHeight ? rgbOf(frame.at(x, y))
                                                                      : kClear;
                       }),
            "");
  // Two renders without an upload between them show the same image.
  EXPECT_EQ(draw(window, texture, c.frameWidth, c.frameHeight), pixels);
}

INSTANTIATE_TEST_SUITE_P(Frames, ShownAtFrameSize,
                         testing::Values(ShownCase{160, 120, 160, 120},   // fills the window
                                         ShownCase{161, 120, 161, 120},   // odd widths: rows
                                         ShownCase{162, 121, 162, 121},   // not a multiple of
                                         ShownCase{163, 120, 163, 120},   // 4 bytes long
                                         ShownCase{320, 240, 160, 120},   // lower-left quarter
                                         ShownCase{160, 120, 320, 240}),  // clear colour beyond
                         [](const auto& info) {
                           const ShownCase& c = info.param;
                           return std::to_string(c.frameWidth) + "x" +
                                  std::to_string(c.frameHeight) + "_in_" +
                                  std::to_string(c.windowWidth) + "x" +
                                  std::to_string(c.windowHeight);
                         });

// A quarter-sized upload replaces only the lower-left texels, and the maxima stretch that
// region over the whole quad.
TEST(FrameTexture, SmallerUploadIsStretchedOverTheQuad) {
  Window window(160, 120);
  frameTexture texture(160, 120);
  const Frame earlier = gltest::solidFrame(160, 120, 0xff, 0xff, 0xff);
  texture.upload(earlier.rgb.data(), 160, 120);

  // Four quadrants of 40 × 30, bottom-left first.
  const Rgb colours[2][2] = {{Rgb{0xff, 0, 0}, Rgb{0, 0xff, 0}},  // bottom: left, right
                             {Rgb{0, 0, 0xff}, Rgb{0xff, 0xff, 0}}};
  Frame small = gltest::solidFrame(80, 60, 0, 0, 0);
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 80; ++x) {
      const Rgb& c = colours[y / 30][x / 40];
      std::copy(c.begin(), c.end(), &small.rgb[(std::size_t(y) * 80 + x) * 3]);
    }
  }
  texture.upload(small.rgb.data(), 80, 60);
  EXPECT_EQ(texture.m_maxS, 0.5f);
  EXPECT_EQ(texture.m_maxT, 0.5f);

  const auto pixels = draw(window, texture, 160, 120);
  // Each quadrant of the window shows its quadrant's colour exactly, but for the pixels
  // whose sample point lies between two unlike texels under linear filtering: the two on
  // each side of a quadrant border, the outermost at the origin's sides (half a texel
  // into the border colour) and at the far sides (half a texel into the earlier frame).
  EXPECT_EQ(mismatches(pixels, 160, 120,
                       [&](int x, int y) {
                         const bool blended = x == 0 || x == 79 || x == 80 || x == 159 || y == 0 ||
                                              y == 59 || y == 60 || y == 119;
                         return blended ? rgbOf(&pixels[(std::size_t(y) * 160 + x) * 3])
                                        : colours[y / 60][x / 80];
                       }),
            "");
}

struct OversizeCase {
  const char* name;
  int width, height;
};

class OversizedUpload : public testing::TestWithParam<OversizeCase> {};

// One texel too wide or one row too tall is refused with the one log line; the previous
// image and maxima stay in force.
TEST_P(OversizedUpload, IsRefusedAndLeavesThePreviousImage) {
  const OversizeCase c = GetParam();
  Window window(160, 120);
  frameTexture texture(160, 120);
  const Frame previous = gltest::patternFrame(80, 60);
  texture.upload(previous.rgb.data(), 80, 60);
  const auto before = draw(window, texture, 160, 120);

  const Frame big = gltest::solidFrame(c.width, c.height, 0xff, 0, 0xff);
  EXPECT_EQ(uploadOutput(texture, big, c.width, c.height), "image data too big - bailing \n");
  EXPECT_EQ(texture.m_maxS, 0.5f);
  EXPECT_EQ(texture.m_maxT, 0.5f);
  EXPECT_EQ(draw(window, texture, 160, 120), before);

  // The full allocation itself is accepted.
  const Frame full = gltest::solidFrame(160, 120, 0xff, 0, 0xff);
  EXPECT_EQ(uploadOutput(texture, full, 160, 120), "");
  EXPECT_EQ(texture.m_maxS, 1.0f);
  EXPECT_EQ(texture.m_maxT, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OversizedUpload,
                         testing::Values(OversizeCase{"OneTexelWider", 161, 120},
                                         OversizeCase{"OneRowTaller", 160, 121},
                                         OversizeCase{"Both", 161, 121}),
                         [](const auto& info) { return std::string(info.param.name); });

// The texture as the GL holds it, and what each operation leaves behind: texturing off,
// the texture bound.
TEST(FrameTexture, GlStateAfterEachOperation) {
  Window window(160, 120);
  frameTexture texture(161, 121);
  ASSERT_NE(texture.m_textureName, nullptr);
  const GLuint name = *texture.m_textureName;
  EXPECT_NE(name, 0u);
  EXPECT_EQ(texture.m_width, 161);
  EXPECT_EQ(texture.m_height, 121);

  auto expectLeftBehind = [&](const char* after) {
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D)) << after;
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(GLuint(bound), name) << after;
  };
  expectLeftBehind("construction");

  GLint value = 0;
  for (const auto& [parameter, want] :
       {std::pair{GL_TEXTURE_WRAP_S, GL_CLAMP}, std::pair{GL_TEXTURE_WRAP_T, GL_CLAMP},
        std::pair{GL_TEXTURE_MAG_FILTER, GL_LINEAR}, std::pair{GL_TEXTURE_MIN_FILTER, GL_LINEAR}}) {
    glGetTexParameteriv(GL_TEXTURE_2D, parameter, &value);
    EXPECT_EQ(value, want) << std::hex << parameter;
  }
  glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &value);
  EXPECT_EQ(value, GL_REPLACE);
  for (const auto& [parameter, want] :
       {std::pair{GL_TEXTURE_WIDTH, 161}, std::pair{GL_TEXTURE_HEIGHT, 121},
        std::pair{GL_TEXTURE_INTERNAL_FORMAT, GL_RGB}}) {
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, parameter, &value);
    EXPECT_EQ(value, want) << std::hex << parameter;
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  glBindTexture(GL_TEXTURE_2D, 0);
  const Frame frame = gltest::patternFrame(161, 121);
  texture.upload(frame.rgb.data(), 161, 121);
  expectLeftBehind("upload");
  glBindTexture(GL_TEXTURE_2D, 0);
  texture.render(161, 121);
  expectLeftBehind("render");
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Without a current context nothing touches the GL: the object keeps its own state, and
// the context, made current again, finds its state as it was.
TEST(FrameTexture, WithoutContextLeavesTheGlAlone) {
  Window window(160, 120);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glTranslatef(1.0f, 2.0f, 3.0f);
  GLfloat before[16];
  glGetFloatv(GL_PROJECTION_MATRIX, before);

  window.release();
  ASSERT_EQ(glGetString(GL_VERSION), nullptr);
  frameTexture texture(160, 120);
  ASSERT_NE(texture.m_textureName, nullptr);
  EXPECT_EQ(*texture.m_textureName, 0u);
  const Frame frame = gltest::patternFrame(80, 60);
  texture.upload(frame.rgb.data(), 80, 60);
  EXPECT_EQ(texture.m_maxS, 0.5f);
  EXPECT_EQ(texture.m_maxT, 0.5f);
  texture.render(160, 120);
  setPixelView(160, 120);

  window.makeCurrent();
  GLfloat after[16];
  glGetFloatv(GL_PROJECTION_MATRIX, after);
  EXPECT_TRUE(std::equal(before, before + 16, after));
  GLint mode = 0;
  glGetIntegerv(GL_MATRIX_MODE, &mode);
  EXPECT_EQ(mode, GL_PROJECTION);
  GLint bound = -1;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(bound, 0);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
