// Reference program for sensor mode: the sensor loop alone on the same GLFW and OpenGL,
// with nothing measured and no camera. A 160 x 120 window, swap interval 1; each pass
// either draws (every 0.5 s: a new 160 x 120 RGB frame uploaded to a texture, a textured
// quad drawn over the window, the buffers swapped, the title set) or sleeps 33 ms, then
// polls the window events and asks for Esc. It runs until Esc or until it is stopped.
//
// It links GLFW and libGL as any program does, so Mesa is as the environment sets it
// (LP_NUM_THREADS), which bench/sensor_cost runs both ways.
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

int main() {
  if (!glfwInit()) return 1;
  GLFWwindow* window = glfwCreateWindow(160, 120, "sensor floor", nullptr, nullptr);
  if (!window) {
    glfwTerminate();
    return 1;
  }
  glfwMakeContextCurrent(window);
  glfwSetInputMode(window, GLFW_STICKY_KEYS, GLFW_TRUE);
  glfwSwapInterval(1);

  constexpr int kWidth = 160, kHeight = 120;
  std::vector<std::uint8_t> frame(kWidth * kHeight * 3);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, kWidth, kHeight, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);

  double lastDraw = glfwGetTime();
  long passes = 0;
  std::uint8_t level = 0;
  while (!glfwWindowShouldClose(window)) {
    ++passes;
    const double start = glfwGetTime();
    if (start - lastDraw >= 0.5) {
      level = static_cast<std::uint8_t>(level + 37);
      for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(level + i % 64);
      int width = 0, height = 0;
      glfwGetWindowSize(window, &width, &height);
      if (height <= 0) height = 1;
      glViewport(0, 0, width, height);
      glClearColor(0, 0, 0, 0);
      glClear(GL_COLOR_BUFFER_BIT);
      glMatrixMode(GL_PROJECTION);
      glLoadIdentity();
      glOrtho(0, width, 0, height, -1, 1);
      glMatrixMode(GL_MODELVIEW);
      glLoadIdentity();
      glEnable(GL_TEXTURE_2D);
      glBindTexture(GL_TEXTURE_2D, texture);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RGB, GL_UNSIGNED_BYTE,
                      frame.data());
      glBegin(GL_QUADS);
      glTexCoord2f(0, 0);
      glVertex2f(0, 0);
      glTexCoord2f(1, 0);
      glVertex2f(static_cast<float>(width), 0);
      glTexCoord2f(1, 1);
      glVertex2f(static_cast<float>(width), static_cast<float>(height));
      glTexCoord2f(0, 1);
      glVertex2f(0, static_cast<float>(height));
      glEnd();
      glDisable(GL_TEXTURE_2D);
      glfwSwapBuffers(window);
      char title[64];
      std::snprintf(title, sizeof title, "floor (%.1f FPS); %ld", 1.0 / (start - lastDraw), passes);
      glfwSetWindowTitle(window, title);
      lastDraw = start;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    glfwPollEvents();
    if (glfwGetKey(window, GLFW_KEY_ESCAPE) == GLFW_PRESS) break;
  }
  glDeleteTextures(1, &texture);
  glfwTerminate();
  return 0;
}
