// The test process's X server and GLFW, set up once for all tests of the binary.
#include "tests/preview/gl_session.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace gltest {
namespace {

// Holds an empty string until SetUp has read the server's answer.
std::string g_display;

// Starts Xvfb on a display number it picks itself (-displayfd), so that test processes
// running side by side never race for one. The server ends with the test process.
class XServerEnvironment final : public testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    m_pid = fork();
    ASSERT_GE(m_pid, 0);
    if (m_pid == 0) {
      // The request survives execl, so Xvfb also gets SIGTERM when the test process dies without
      // reaching TearDown.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDOUT_FILENO);
      const std::string fd = std::to_string(fds[1]);
      // pipe() sets no close-on-exec flag, so the write end stays open in Xvfb under the number
      // passed here.
      execl(SOLMIRA_XVFB, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24",
            "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      // Skips the exit handlers and stdio buffers copied from the parent. The write end closes
      // with the child, so a failed exec ends the parent's loop at once.
      _exit(127);
    }
    // While the parent held this end open, read could not report end of file for a server that
    // died.
    close(fds[1]);
    // Xvfb writes the display number and a newline once it accepts connections.
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    // The number may come in pieces, such as "1" and then "2\n". The 30 seconds apply to each
    // wait, not to the whole loop.
    while (number.find('\n') == std::string::npos && poll(&pfd, 1, 30000) > 0) {
      char buffer[16];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, std::size_t(n));
    }
    close(fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not start";
    g_display = ":" + number.substr(0, number.find('\n'));
    // Must come before glfwInit, which connects to the display named here.
    setenv("DISPLAY", g_display.c_str(), 1);

    glfwSetErrorCallback(
        [](int code, const char* text) { std::fprintf(stderr, "GLFW %#x: %s\n", code, text); });
    ASSERT_EQ(glfwInit(), GLFW_TRUE);
  }

  void TearDown() override {
    glfwTerminate();
    // m_pid is still -1 if pipe or fork failed, and kill(-1, ...) would signal every process the
    // user may signal.
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }

 private:
  pid_t m_pid = -1;
};

}  // namespace

const std::string& display() { return g_display; }

Window::Window(int w, int h) : width(w), height(h) {
  // Hints persist between windows, so each one starts again from the defaults.
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RED_BITS, 8);
  glfwWindowHint(GLFW_GREEN_BITS, 8);
  glfwWindowHint(GLFW_BLUE_BITS, 8);
  m_window = glfwCreateWindow(width, height, "preview test", nullptr, nullptr);
  if (m_window == nullptr) {
    ADD_FAILURE() << "no GL window";
    return;
  }
  glfwMakeContextCurrent(m_window);
  int fbWidth = 0;
  int fbHeight = 0;
  glfwGetFramebufferSize(m_window, &fbWidth, &fbHeight);
  // The tests compare pixel by pixel, so the framebuffer must match the requested size one to one.
  EXPECT_EQ(fbWidth, width);
  EXPECT_EQ(fbHeight, height);
  glViewport(0, 0, width, height);
  clear();
}

Window::~Window() {
  glfwMakeContextCurrent(nullptr);
  if (m_window != nullptr) glfwDestroyWindow(m_window);
}

void Window::makeCurrent() { glfwMakeContextCurrent(m_window); }

void Window::release() { glfwMakeContextCurrent(nullptr); }

void Window::clear() {
  glClearColor(kClearColour[0] / 255.0f, kClearColour[1] / 255.0f, kClearColour[2] / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

std::vector<std::uint8_t> Window::readPixels() const {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 3);
  glFinish();
  // The default alignment of 4 pads rows: at width 161 a row of 483 bytes would take 484 and the
  // read would run past the vector.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

void Window::swap() {
  glfwSwapBuffers(m_window);
  glFinish();
}

Frame patternFrame(int width, int height) {
  Frame frame{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Odd factors keep neighbours far apart in colour and every pixel distinct.
      std::uint8_t* p = &frame.rgb[(std::size_t(y) * width + x) * 3];
      p[0] = std::uint8_t(x * 37);
      // Red repeats every 256 columns, and blue tells those apart: x = 44 and x = 300 both give
      // red 92, but blue 0x90 and 0x91.
      p[1] = std::uint8_t(y * 101);
      p[2] = std::uint8_t(0x90 + (x >> 8));
    }
  }
  return frame;
}

Frame solidFrame(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Frame frame{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
  for (std::size_t i = 0; i < frame.rgb.size(); i += 3) {
    frame.rgb[i] = r;
    frame.rgb[i + 1] = g;
    frame.rgb[i + 2] = b;
  }
  return frame;
}

}  // namespace gltest

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // GoogleTest takes ownership of the environment, runs SetUp before the first test and TearDown
  // after the last.
  testing::AddGlobalTestEnvironment(new gltest::XServerEnvironment);
  return RUN_ALL_TESTS();
}
