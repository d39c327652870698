// The application object: the one triangleApp, which holds the brightness control and
// the light sensor side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brightness/target.h"
#include "brightness/walk.h"
#include "platform/capture/capture.h"
#include "platform/monitors/monitors.h"
#include "platform/process/clock.h"
#include "platform/process/services.h"
#include "sensor/settings.h"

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

  // One measurement step: when a frame is waiting and more than half a second has passed
  // since the last measurement, average the frame, set all monitors from it and upload it
  // to the preview. True when it measured.
  bool update() override;
  void init() override {}
  // The preview at the camera's frame size, one texel per window pixel.
  void draw() override;
  // The size the preview is drawn at: the camera's frame size; with sample and release,
  // the last frame's while the camera is released.
  int previewWidth() const;
  int previewHeight() const;
  // The camera keys: '1' and '2' exposure, '5' and '6' white balance, 'Q' stop, 'R'
  // restart, 'S' settings. Only the key code's low 8 bits count.
  void keyDown(char key) override;
  // Opens the camera at its smallest size, one frame a second, colour off, and makes the
  // preview texture and the frame buffer. Returns whether colour could be switched off.
  bool setup(int device) override;
  // Moves the user's offset by the wheel's movement, within -100..100, and applies it at
  // once to the last measured light.
  void mouseWheel(int position) override;

  // Brightness requests and the monitor walk, handed on to the walk (brightness/walk.h).
  void ApplyBrightness(const char* selector, int percent) {
    m_walk.ApplyBrightness(selector, percent);
  }
  void ListMonitors() { m_walk.ListMonitors(); }
  int OnEnumMonitor(platform::MonitorHandle monitor) { return m_walk.OnEnumMonitor(monitor); }
  // The walk and its state: the last applied percentage, the maxima, the held monitors.
  const brightness::MonitorWalk& walk() const { return m_walk; }

  // Takes the user's settings (a default Settings changes nothing) and what keeps a changed
  // wheel offset, called when remember_offset is on.
  void configure(const settings::Settings& settings,
                 std::function<void(std::int32_t)> saveOffset = nullptr);

  // The offset a former run kept (remember_offset), before the first request.
  void setShift(std::int32_t shift) { m_shift = shift; }
  // With follow_manual: the monitors' own offsets a former run kept, and what keeps them
  // after each change (remember_offset). Sensor mode follows changes made by others from
  // its set-up on.
  void setMonitorOffsets(brightness::MonitorOffsets saved,
                         std::function<void(const brightness::MonitorOffsets&)> save) {
    m_savedMonitorOffsets = std::move(saved);
    m_saveMonitorOffsets = std::move(save);
  }

  // The sensor's state, read by the loop and by tests.
  std::int32_t wheelPosition() const { return m_wheelPos; }
  std::int32_t shift() const { return m_shift; }
  std::int32_t average() const { return m_avg; }  // of the last measured frame
  frameTexture* texture() const { return m_texture; }
  platform::CaptureKit& capture() { return m_capture; }
  const std::uint8_t* pixels() const { return m_pixels; }

 private:
  // Fields, in declared order. The brightness request's state (the last applied
  // percentage, the running index, the selector, the maxima, the held physical monitors)
  // is the walk's, reached through walk().
  std::int32_t m_wheelPos = 0;
  std::int32_t m_shift = 0;
  std::int32_t m_avg = 0;
  frameTexture* m_texture = nullptr;
  platform::CaptureKit m_capture;
  // The frame buffer: RGB triplets, rows bottom-up, zeroed until the first copy.
  std::uint8_t* m_pixels = nullptr;
  // Declared after the camera, so that it releases the physical monitors first.
  brightness::MonitorWalk m_walk;
  platform::Clock& m_clock;
  std::size_t m_pixelsSize = 0;  // bytes in m_pixels
  bool m_measured = false;       // a light reading exists
  settings::Settings m_settings;
  std::function<void(std::int32_t)> m_saveOffset;
  brightness::Smoothing m_smoothing;  // the dead band's and ramp's memory
  brightness::MonitorOffsets m_savedMonitorOffsets;
  std::function<void(const brightness::MonitorOffsets&)> m_saveMonitorOffsets;

  // Drives every monitor to the next target from the last reading and the offset.
  void applyTarget(brightness::TargetCause cause, double now);
  bool sampling() const { return m_settings.releaseBetween > 0.0; }
  // The light reading of the frame in m_pixels.
  std::int32_t lightReading(int width, int height);
  // Prints and applies a light reading taken at `now` and shows its frame.
  void applyReading(std::int32_t reading, double now, int width, int height);
  // Sample and release: opens the camera when it is time, takes frames until the reading
  // settles (or kSettleSeconds pass), applies the last, and releases the camera.
  bool sampleStep();
  bool openSample(int device);
  std::optional<double> m_scene;        // the scene value behind the last reading, if any
  bool m_noScene = false;               // the camera reports no exposure: the frame's mean is used
  double m_sampleAt = 0.0;              // when the camera was opened, or when it is opened next
  std::vector<std::int32_t> m_samples;  // the readings since it was opened
};

// The camera device number given to setup, and the clock reading at the start of the
// last measurement.
extern std::int32_t g_deviceId;
extern double g_lastUpdateTime;
