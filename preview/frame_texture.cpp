// The preview texture and the pixel view, in OpenGL 1.1 immediate mode with GLU.
//
// Every operation first asks whether a GL context is current on this thread. Without one
// (the window was closed, or none was ever opened) it leaves the GL alone: nothing it
// would do could be seen, and some GL libraries do not guard calls made without a context.
#include "preview/frame_texture.h"

#include <cmath>
#include <cstdio>
#include <type_traits>

#include "platform/window/gl.h"

static_assert(std::is_same_v<GLuint, std::uint32_t>, "the name cell holds a GL texture name");

namespace {

// The unpack alignment: 1, 2, 4 or 8 in any context, and 0 when no context is current,
// since the query then leaves its result untouched.
GLint unpackAlignment() {
  GLint alignment = 0;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  return alignment;
}

bool contextCurrent() { return unpackAlignment() != 0; }

}  // namespace

frameTexture::frameTexture(std::int32_t width, std::int32_t height) {
  m_width = width;
  m_height = height;
  m_maxT = 1.0f;
  m_maxS = 1.0f;
  m_textureName = new std::uint32_t(0);
  if (!contextCurrent()) return;
  glGenTextures(1, m_textureName);

  glEnable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, *m_textureName);
  // Storage only; every frame replaces it in place.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, m_width, m_height, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
               nullptr);
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLfloat>(GL_CLAMP));
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLfloat>(GL_CLAMP));
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLfloat>(GL_LINEAR));
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLfloat>(GL_LINEAR));
  // The texel colour replaces whatever colour the quad's vertices carry.
  glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, static_cast<GLfloat>(GL_REPLACE));
  glDisable(GL_TEXTURE_2D);
}

void frameTexture::upload(const std::uint8_t* pixels, std::int32_t width, std::int32_t height) {
  if (width > m_width || height > m_height) {
    std::printf("image data too big - bailing \n");
    return;
  }
  m_maxS = static_cast<float>(width) / static_cast<float>(m_width);
  m_maxT = static_cast<float>(height) / static_cast<float>(m_height);
  const GLint alignment = unpackAlignment();
  if (alignment == 0) return;  // no context

  glEnable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, *m_textureName);
  // Rows are exactly width × 3 bytes apart, which the default alignment of 4 matches only
  // for widths that are a multiple of 4.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  glDisable(GL_TEXTURE_2D);
}

void frameTexture::render(std::int32_t width, std::int32_t height) {
  if (!contextCurrent()) return;
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);

  glEnable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, *m_textureName);
  glBegin(GL_QUADS);
  glTexCoord2f(0.0f, 0.0f);
  glVertex3f(0.0f, 0.0f, 0.0f);
  glTexCoord2f(m_maxS, 0.0f);
  glVertex3f(w, 0.0f, 0.0f);
  glTexCoord2f(m_maxS, m_maxT);
  glVertex3f(w, h, 0.0f);
  glTexCoord2f(0.0f, m_maxT);
  glVertex3f(0.0f, h, 0.0f);
  glEnd();
  glDisable(GL_TEXTURE_2D);
}

void setPixelView(int width, int height) {
  // A window without area (minimised, or none open) shows nothing, and its aspect and eye
  // distance would divide by zero.
  if (width <= 0 || height <= 0) return;
  if (!contextCurrent()) return;

  const float halfW = static_cast<float>(width) * 0.5f;
  const float halfH = static_cast<float>(height) * 0.5f;
  // Half of the 60-degree vertical field of view.
  const auto tan30 = static_cast<float>(std::tan(0.5235987901687622));
  // The eye distance at which that field of view spans exactly `height` units of z = 0.
  const float d = halfH / tan30;
  const float aspect = static_cast<float>(width) / static_cast<float>(height);
  const auto zNear = static_cast<float>(static_cast<double>(d) / 10.0);
  const auto zFar = static_cast<float>(static_cast<double>(d) * 10.0);

  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluPerspective(60.0, aspect, zNear, zFar);
  gluLookAt(halfW, halfH, d, halfW, halfH, 0.0, 0.0, 1.0, 0.0);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}
