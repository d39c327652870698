// The application object: the one triangleApp, which holds the brightness control and
// the light sensor side by side.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/monitors.h"
#include "platform/services.h"

class frameTexture;

// The base of the application object: a table of handlers, each empty here.
class simpleApp {
 public:
  virtual ~simpleApp() = default;

  virtual bool update() { return false; }
  virtual void init() {}
  virtual void draw() {}
  virtual void keyDown(char key) { (void)key; }
  virtual void mouseMoved(int x, int y) { (void)x, (void)y; }
  virtual void mouseDragged(int x, int y) { (void)x, (void)y; }
  virtual void mousePressed(int x, int y, int button) { (void)x, (void)y, (void)button; }
  virtual void mouseReleased(int x, int y, int button) { (void)x, (void)y, (void)button; }
  virtual bool setup(int device) { return (void)device, false; }
  virtual void mouseWheel(int position) { (void)position; }
};

class triangleApp : public simpleApp {
 public:
  explicit triangleApp(const platform::Services& services);
  ~triangleApp() override;
  triangleApp(const triangleApp&) = delete;
  triangleApp& operator=(const triangleApp&) = delete;

  // Brightness requests: clamp to 0..100, drop a repeat of the last applied value, set
  // every physical monitor the selector picks, and start the external tool for "-1".
  void ApplyBrightness(const char* selector, int percent);
  int OnEnumMonitor(platform::MonitorHandle monitor);

  // Fields, in declared order.
  std::int32_t m_brightness = -1;
  std::int32_t m_monitorIndex = 0;
  std::int32_t m_wheelPos = 0;
  std::int32_t m_shift = 0;
  std::int32_t m_avg = 0;
  const char* m_selector = nullptr;
  // Maximum brightness per running index, -1 until read; grows past its first ten
  // entries when more physical monitors are met.
  std::vector<std::int32_t> m_maxBrightness = std::vector<std::int32_t>(10, -1);
  frameTexture* m_texture = nullptr;
  std::uint8_t* m_pixels = nullptr;
  std::uint32_t m_physicalMonitorCount = 0;
  platform::PHYSICAL_MONITOR* m_physicalMonitors = nullptr;

 private:
  void releasePhysicalMonitors();
  void startTool(int percent);

  platform::Monitors& m_monitors;
  platform::Shell& m_shell;
};

int MonitorEnumProc(platform::MonitorHandle monitor, platform::DcHandle dc,
                    platform::MonitorRect* rect, void* datum);
