// The pixel view as the GL matrices hold it.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "preview/frame_texture.h"
#include "tests/preview/gl_session.h"
#include "tests/preview/window_size_fake.h"

namespace {

using Matrix = std::array<GLfloat, 16>;  // column-major, as the GL keeps it

Matrix matrix(GLenum which) {
  Matrix m{};
  glGetFloatv(which, m.data());
  return m;
}

GLint matrixMode() {
  GLint mode = 0;
  glGetIntegerv(GL_MATRIX_MODE, &mode);
  return mode;
}

// Row r, column c.
float at(const Matrix& m, int r, int c) { return m[std::size_t(c) * 4 + r]; }

// What a projection of the form perspective × look-at straight down -z is built from.
struct ViewNumbers {
  float eyeX, eyeY, eyeDistance, zNear, zFar, aspect, cotHalfFov;
};

ViewNumbers numbersOf(const Matrix& m) {
  ViewNumbers v{};
  v.eyeDistance = at(m, 3, 3);
  v.cotHalfFov = at(m, 1, 1);
  v.aspect = at(m, 1, 1) / at(m, 0, 0);
  v.eyeX = -at(m, 0, 3) / at(m, 0, 0);
  v.eyeY = -at(m, 1, 3) / at(m, 1, 1);
  const double c = at(m, 2, 2);
  const double d = at(m, 2, 3) + c * v.eyeDistance;
  v.zNear = float(d / (c - 1.0));
  v.zFar = float(d / (c + 1.0));
  return v;
}

// The normalised device coordinates of a point of the plane z = 0.
std::array<double, 3> project(const Matrix& m, double x, double y) {
  std::array<double, 4> clip{};
  for (int r = 0; r < 4; ++r) clip[r] = at(m, r, 0) * x + at(m, r, 1) * y + at(m, r, 3);
  return {clip[0] / clip[3], clip[1] / clip[3], clip[2] / clip[3]};
}

const Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

TEST(PixelView, NumbersForA160x120Window) {
  gltest::Window window(160, 120);
  setPixelView(160, 120);

  EXPECT_EQ(matrixMode(), GL_MODELVIEW);
  EXPECT_EQ(matrix(GL_MODELVIEW_MATRIX), kIdentity);
  const Matrix m = matrix(GL_PROJECTION_MATRIX);
  // Looking straight down -z, no rotation or shear.
  for (const auto& [r, c] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 0}, std::pair{1, 2},
                             std::pair{2, 0}, std::pair{2, 1}, std::pair{3, 0}, std::pair{3, 1}}) {
    EXPECT_EQ(at(m, r, c), 0.0f) << r << "," << c;
  }
  EXPECT_EQ(at(m, 3, 2), -1.0f);

  const ViewNumbers v = numbersOf(m);
  EXPECT_NEAR(v.cotHalfFov, 1.0 / std::tan(M_PI / 6), 1e-6);  // 60-degree field of view
  EXPECT_NEAR(v.eyeX, 80.0, 1e-4);
  EXPECT_NEAR(v.eyeY, 60.0, 1e-4);
  EXPECT_NEAR(v.eyeDistance, 103.92305, 1e-4);
  EXPECT_NEAR(v.aspect, 1.3333334, 1e-6);
  EXPECT_NEAR(v.zNear, 10.392305, 1e-4);
  EXPECT_NEAR(v.zFar, 1039.2305, 0.05);
}

class PixelViewSize : public testing::TestWithParam<std::pair<int, int>> {};

// The plane z = 0 is visible from (0, 0) to (W, H) exactly, whatever the client size.
TEST_P(PixelViewSize, SpansTheClientArea) {
  const auto [w, h] = GetParam();
  gltest::Window window(64, 64);
  setPixelView(w, h);
  const Matrix m = matrix(GL_PROJECTION_MATRIX);
  const struct {
    double x, y, ndcX, ndcY;
  } points[] = {{0, 0, -1, -1},
                {double(w), double(h), 1, 1},
                {w / 2.0, h / 2.0, 0, 0},
                {double(w), 0, 1, -1},
                {w / 4.0, h * 0.75, -0.5, 0.5}};
  for (const auto& p : points) {
    const auto ndc = project(m, p.x, p.y);
    EXPECT_NEAR(ndc[0], p.ndcX, 1e-5) << p.x << "," << p.y;
    EXPECT_NEAR(ndc[1], p.ndcY, 1e-5) << p.x << "," << p.y;
    EXPECT_LT(std::abs(ndc[2]), 1.0) << "plane z = 0 clipped";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PixelViewSize,
                         testing::Values(std::pair{160, 120}, std::pair{161, 77}, std::pair{1, 1},
                                         std::pair{77, 300}, std::pair{1920, 1080}),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "x" +
                                  std::to_string(info.param.second);
                         });

struct EmptyCase {
  const char* name;
  int width, height;
  bool askWindow;  // the no-argument form, with the windowing layer answering this size
};

class EmptyClientArea : public testing::TestWithParam<EmptyCase> {};

// A client area without height or width (or no window at all) leaves the matrices and the
// matrix mode exactly as they were.
TEST_P(EmptyClientArea, LeavesTheMatricesAlone) {
  const EmptyCase c = GetParam();
  gltest::Window window(160, 120);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glTranslatef(4.0f, 5.0f, 6.0f);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glTranslatef(1.0f, 2.0f, 3.0f);
  const Matrix projection = matrix(GL_PROJECTION_MATRIX);
  const Matrix modelview = matrix(GL_MODELVIEW_MATRIX);

  if (c.askWindow) {
    gltest::g_clientWidth = c.width;
    gltest::g_clientHeight = c.height;
    setPixelView();
  } else {
    setPixelView(c.width, c.height);
  }
  EXPECT_EQ(matrixMode(), GL_PROJECTION);
  EXPECT_EQ(matrix(GL_PROJECTION_MATRIX), projection);
  EXPECT_EQ(matrix(GL_MODELVIEW_MATRIX), modelview);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EmptyClientArea,
                         testing::Values(EmptyCase{"NoHeight", 160, 0, false},
                                         EmptyCase{"NoWidth", 0, 120, false},
                                         EmptyCase{"WindowMinimisedToNoHeight", 160, 0, true},
                                         EmptyCase{"NoWindow", 0, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The no-argument form asks the windowing layer for the size on every call, so a resized
// window keeps one unit per pixel.
TEST(PixelView, AsksTheWindowForItsSizeOnEveryCall) {
  gltest::Window window(320, 240);
  gltest::g_sizeQueries = 0;
  gltest::g_clientWidth = 160;
  gltest::g_clientHeight = 120;
  setPixelView();
  EXPECT_NEAR(numbersOf(matrix(GL_PROJECTION_MATRIX)).eyeDistance, 103.92305, 1e-4);

  gltest::g_clientWidth = 320;
  gltest::g_clientHeight = 200;
  setPixelView();
  const ViewNumbers v = numbersOf(matrix(GL_PROJECTION_MATRIX));
  EXPECT_NEAR(v.eyeDistance, 100.0 / std::tan(M_PI / 6), 1e-4);
  EXPECT_NEAR(v.eyeX, 160.0, 1e-4);
  EXPECT_NEAR(v.eyeY, 100.0, 1e-4);
  EXPECT_NEAR(v.aspect, 1.6, 1e-6);
  EXPECT_EQ(gltest::g_sizeQueries, 2);
}

}  // namespace
