#include "sensor/app.h"

#include <utility>

#include "preview/frame_texture.h"

std::int32_t g_deviceId = 0;
double g_lastUpdateTime = 0.0;

triangleApp::triangleApp(const platform::Services& services)
    : m_capture(services.capture),
      m_monitors(services.monitors),
      m_shell(services.shell),
      m_clock(services.clock) {}

void triangleApp::configure(const settings::Settings& settings,
                            std::function<void(std::int32_t)> saveOffset) {
  m_settings = settings;
  m_saveOffset = std::move(saveOffset);
}

triangleApp::~triangleApp() {
  releasePhysicalMonitors();
  // The camera is stopped by m_capture's own destructor, after this body.
  delete m_texture;
  delete[] m_pixels;
}
