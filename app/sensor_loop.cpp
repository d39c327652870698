#include "app/sensor_loop.h"

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/process/standard_streams.h"
#include "platform/process/stop_request.h"
#include "platform/window/gl.h"
#include "platform/window/window.h"
#include "preview/frame_texture.h"
#include "sensor/app.h"

namespace window = platform::window;

namespace {

// The application object sensor mode runs, for the window's callbacks.
triangleApp* g_running = nullptr;

}  // namespace

void keyfun(int key, int action) {
  if (action != window::kPress) return;
  if (key == window::kKeyEsc) std::printf("ESC => quit program\n");
  // A keypad digit acts like the digit key; every other key passes its code, of which
  // the application object looks at the low 8 bits only.
  if (key >= window::kKeyKp0 && key <= window::kKeyKp9) key = '0' + (key - window::kKeyKp0);
  if (g_running) g_running->keyDown(static_cast<char>(key & 0xFF));
  std::fflush(stdout);
}

void mousewheelfun(int position) {
  std::printf("mousewheelfun(%d)\n", position);
  std::fflush(stdout);
  if (g_running) g_running->mouseWheel(position);
}

void windowsizefun(int width, int height) {
  std::printf("windowsizefun(%i, %i)\n", width, height);
  std::fflush(stdout);
}

namespace {

// One drawing pass: the latest frame at one texel per window pixel, then the title with
// the rate of drawing passes and the number of passes so far.
void draw(triangleApp& app, double passStart, double lastDraw, std::int64_t passes) {
  int width = 0, height = 0;
  window::getWindowSize(&width, &height);
  if (height <= 0) height = 1;
  glViewport(0, 0, width, height);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  setPixelView();
  if (app.texture()) app.texture()->render(app.previewWidth(), app.previewHeight());
  window::swapBuffers();

  const double interval = passStart - lastDraw;
  char title[64];
  std::snprintf(title, sizeof title, "Solmira (%.1f FPS); %" PRId64,
                interval > 0 ? 1.0 / interval : 0.0, passes);
  window::setWindowTitle(title);
}

}  // namespace

std::string statusText(int percent) {
  if (percent < 0) return "Solmira: no light reading yet";
  return "Solmira: brightness " + std::to_string(percent) + " %";
}

bool sensorMode(triangleApp& app, int device, settings::Preview preview) {
  // Ctrl+C, SIGTERM and SIGHUP end the loop as Esc does, so the camera is put back on the
  // way out; one that comes while the window opens ends the loop after its first pass.
  platform::installStopRequestHandlers();
  window::init();
  if (preview == settings::Preview::hidden) window::openWindowHint(window::kVisible, 0);
  if (!window::openWindow(160, 120, 24, 24, 24, 24, 24, 24, window::kWindow)) {
    window::terminate();
    return false;
  }
  g_running = &app;
  window::setKeyCallback(keyfun);
  window::setMouseWheelCallback(mousewheelfun);
  window::setWindowSizeCallback(windowsizefun);

  app.setup(device);

  window::enable(window::kStickyKeys);
  window::disable(window::kAutoPollEvents);
  window::swapInterval(1);

  double lastDraw = window::getTime();
  // 64 bits: the program may run for years, at about 30 passes a second.
  std::int64_t passes = 0;
  for (;;) {
    ++passes;
    const double passStart = window::getTime();
    const bool measured = app.update();
    // A hidden window is not drawn, as a minimised one is not.
    if (measured && !window::getWindowParam(window::kIconified) &&
        window::getWindowParam(window::kVisible)) {
      draw(app, passStart, lastDraw, passes);
      lastDraw = passStart;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    window::setStatusText(statusText(app.walk().brightness()).c_str());
    window::pollEvents();
    // What the pass wrote (the measurement's "avg=" has no line break) reaches a pipe or
    // the journal now, not when a buffer fills.
    platform::flushStandardOutput();
    // Esc ends the loop, and so does a close request from the user (close box, Alt+F4)
    // or a stop request from outside.
    if (window::getKey(window::kKeyEsc) || !window::getWindowParam(window::kOpened) ||
        platform::stopRequested())
      break;
  }
  window::terminate();
  g_running = nullptr;
  return true;
}
