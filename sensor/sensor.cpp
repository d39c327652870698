// The light sensor: camera set-up, the measurement step, the camera keys and the wheel.
#include <cstdio>

#include "preview/frame_texture.h"
#include "sensor/app.h"
#include "sensor/measure.h"

namespace {

constexpr int kSetUpSize = 3;  // asks for the camera's smallest frame
constexpr int kFramesPerSecond = 1;
constexpr double kMeasureInterval = 0.5;  // seconds; measurements lie more apart than this
// Sample and release: frames come faster while the reading settles, for at most this long.
constexpr int kSampleFramesPerSecond = 10;
constexpr double kSettleSeconds = 3.0;

}  // namespace

bool triangleApp::setup(int device) {
  g_deviceId = device;
  if (m_settings.followManual)
    m_walk.followManualChanges(m_clock, m_savedMonitorOffsets, m_saveMonitorOffsets);
  m_capture.listDevices(true);
  m_capture.setReporting(true);
  m_capture.setIdealFrameRate(device, sampling() ? kSampleFramesPerSecond : kFramesPerSecond);
  m_capture.setUp(device, kSetUpSize, kSetUpSize);

  delete m_texture;  // nothing unless set up before
  delete[] m_pixels;
  m_texture = new frameTexture(m_capture.frameWidth(device), m_capture.frameHeight(device));
  // Zeroed, so that nothing undefined is ever averaged or shown.
  m_pixelsSize = m_capture.frameBytes(device);
  m_pixels = new std::uint8_t[m_pixelsSize]();

  const bool colourOff = m_capture.setVideoProcAmp(device, platform::videoProcAmp::kColorEnable, 0,
                                                   platform::kPropertyManual, false);
  if (sampling()) {
    // This is the first sample; a camera that could not be opened is tried again later.
    m_samples.clear();
    m_sampleAt = m_clock.seconds() + (m_capture.isSetUp(device) ? 0.0 : m_settings.releaseBetween);
  }
  return colourOff;
}

bool triangleApp::update() {
  if (sampling()) return sampleStep();
  const int device = g_deviceId;
  if (!m_capture.hasNewFrame(device)) return false;
  const double now = m_clock.seconds();
  if (!(now - g_lastUpdateTime > kMeasureInterval)) return false;  // the frame waits

  // A copy that fails leaves no reading; the buffer is not averaged.
  if (!m_capture.copyFrame(device, m_pixels, m_pixelsSize, true, false)) return false;
  const int width = m_capture.frameWidth(device);
  const int height = m_capture.frameHeight(device);

  applyReading(lightReading(width, height), now, width, height);
  return true;
}

std::int32_t triangleApp::lightReading(int width, int height) {
  const std::int32_t mean =
      sensor::frameAverage(m_pixels, static_cast<std::size_t>(width) * height * 3);
  m_scene.reset();
  if (m_settings.measure != settings::Measure::scene || m_noScene) return mean;
  const std::optional<double> exposure = m_capture.exposureSeconds(g_deviceId);
  if (!exposure) {
    std::fprintf(stderr,
                 "solmira: light.measure = \"scene\": the camera reports no exposure time; "
                 "the frame's mean is the reading\n");
    m_noScene = true;
    return mean;
  }
  m_scene = sensor::sceneValue(mean, *exposure, m_capture.gainFactor(g_deviceId));
  return sensor::sceneReading(*m_scene, m_settings.dark, m_settings.bright);
}

void triangleApp::applyReading(std::int32_t reading, double now, int width, int height) {
  m_avg = reading;
  // So that a user can choose the anchors.
  if (m_scene) std::fprintf(stderr, "scene=%g\n", *m_scene);
  std::printf("avg=%i; ", m_avg);
  m_measured = true;
  applyTarget(brightness::TargetCause::reading, now);

  m_texture->upload(m_pixels, width, height);
  g_lastUpdateTime = now;
}

bool triangleApp::openSample(int device) {
  m_capture.setIdealFrameRate(device, kSampleFramesPerSecond);
  if (!m_capture.setUp(device, kSetUpSize, kSetUpSize)) return false;
  // The first open may have failed (a camera in use): the buffers follow the frame size.
  if (m_pixelsSize != m_capture.frameBytes(device)) {
    delete m_texture;
    delete[] m_pixels;
    m_texture = new frameTexture(m_capture.frameWidth(device), m_capture.frameHeight(device));
    m_pixelsSize = m_capture.frameBytes(device);
    m_pixels = new std::uint8_t[m_pixelsSize]();
  }
  m_capture.setVideoProcAmp(device, platform::videoProcAmp::kColorEnable, 0,
                            platform::kPropertyManual, false);
  return true;
}

bool triangleApp::sampleStep() {
  const int device = g_deviceId;
  const double now = m_clock.seconds();
  if (!m_capture.isSetUp(device)) {
    if (now < m_sampleAt) return false;
    m_samples.clear();
    // A camera in use by another program is simply tried again next time.
    m_sampleAt = openSample(device) ? now : now + m_settings.releaseBetween;
    return false;
  }
  const int width = m_capture.frameWidth(device);
  const int height = m_capture.frameHeight(device);
  if (m_capture.hasNewFrame(device) &&
      m_capture.copyFrame(device, m_pixels, m_pixelsSize, true, false))
    m_samples.push_back(lightReading(width, height));
  if (!sensor::settled(m_samples) && now - m_sampleAt < kSettleSeconds) return false;

  // Every property the kit changed is put back, then the camera is released.
  m_capture.stop(device);
  m_sampleAt = now + m_settings.releaseBetween;
  if (m_samples.empty()) return false;  // no frame came: no reading this time
  applyReading(m_samples.back(), now, width, height);
  return true;
}

void triangleApp::draw() {
  if (!m_texture) return;
  setPixelView();
  m_texture->render(previewWidth(), previewHeight());
}

int triangleApp::previewWidth() const {
  if (sampling() && m_texture && !m_capture.isSetUp(g_deviceId)) return m_texture->m_width;
  return m_capture.frameWidth(g_deviceId);
}

int triangleApp::previewHeight() const {
  if (sampling() && m_texture && !m_capture.isSetUp(g_deviceId)) return m_texture->m_height;
  return m_capture.frameHeight(g_deviceId);
}

void triangleApp::keyDown(char key) {
  using namespace platform;
  const int device = g_deviceId;
  switch (static_cast<unsigned char>(key)) {
    case '1':
      m_capture.setCameraControlByPercent(device, cameraControl::kExposure, 0.1f, kPropertyManual);
      break;
    case '2':
      m_capture.setCameraControlByPercent(device, cameraControl::kExposure, 0.9f, kPropertyManual);
      break;
    case '5':
      m_capture.setVideoProcAmpByPercent(device, videoProcAmp::kWhiteBalance, 0.12f,
                                         kPropertyManual);
      break;
    case '6':
      m_capture.setVideoProcAmpByPercent(device, videoProcAmp::kWhiteBalance, 0.88f,
                                         kPropertyManual);
      break;
    case 'Q':
      m_capture.stop(device);
      break;
    case 'R':
      m_capture.restart(device);
      break;
    case 'S':
      m_capture.showSettingsDialog(device);
      break;
    default:
      break;
  }
}

void triangleApp::mouseWheel(int position) {
  std::int64_t shift = static_cast<std::int64_t>(m_shift) + position - m_wheelPos;
  if (shift > 100)
    shift = 100;
  else if (shift < -100)
    shift = -100;
  const bool changed = shift != m_shift;
  m_shift = static_cast<std::int32_t>(shift);
  std::printf("\nm_brightness=%d; m_shift=%d\n", m_walk.brightness(), m_shift);
  if (changed && m_saveOffset) m_saveOffset(m_shift);
  // Without a light reading yet there is nothing to offset: the monitors are left as they
  // are rather than driven to the offset alone.
  // The user's own step is applied at once, past the dead band and the ramp.
  if (m_measured) applyTarget(brightness::TargetCause::user, m_clock.seconds());
  m_wheelPos = position;
}

void triangleApp::applyTarget(brightness::TargetCause cause, double now) {
  ApplyBrightness(brightness::kAllMonitors,
                  brightness::nextTarget(m_smoothing, m_avg, m_shift, now,
                                         {m_settings.deadband, m_settings.ramp}, cause));
}
