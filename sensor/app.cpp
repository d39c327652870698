#include "sensor/app.h"

#include <utility>

#include "preview/frame_texture.h"

std::int32_t g_deviceId = 0;
double g_lastUpdateTime = 0.0;

triangleApp::triangleApp(const platform::Services& services)
    : m_capture(services.capture, services.cameraRecords),
      m_walk(services.monitors, services.shell),
      m_clock(services.clock) {}

void triangleApp::configure(const settings::Settings& settings,
                            std::function<void(std::int32_t)> saveOffset) {
  m_settings = settings;
  m_walk.setMonitorLimits(settings.monitors);
  m_saveOffset = std::move(saveOffset);
}

triangleApp::~triangleApp() {
  // The walk releases its physical monitors, and then m_capture stops the camera, in their
  // own destructors after this body.
  delete m_texture;
  delete[] m_pixels;
}
