#include "platform/capture/sim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>

namespace platform::sim {

namespace {
class SimSession;
}

struct SimCapture::Camera {
  CameraSpec scenario;   // the camera as the scenario gives it
  std::string identity;  // the scenario's name and the camera's index; empty without a name
  // Present values and flags, keyed by property number; they outlive a session, as a
  // real camera keeps its settings.
  std::map<long, sim::PropertyRange> procAmp;
  std::map<long, sim::PropertyRange> control;

  // Whether it is plugged in, and its open session, which loses it when it is unplugged;
  // guarded by `mutex`, since a test unplugs it from a thread of its own.
  std::mutex mutex;
  bool plugged = true;
  SimSession* session = nullptr;

  std::map<long, sim::PropertyRange>& group(PropertyGroup g) {
    return g == PropertyGroup::videoProcAmp ? procAmp : control;
  }
};

namespace {

// Nearest-neighbour scaling of RGB rows.
std::vector<std::uint8_t> resample(const PpmImage& image, int width, int height) {
  if (image.width == width && image.height == height) return image.pixels;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const int sy = static_cast<int>(static_cast<long long>(y) * image.height / height);
    for (int x = 0; x < width; ++x) {
      const int sx = static_cast<int>(static_cast<long long>(x) * image.width / width);
      const std::size_t from = (static_cast<std::size_t>(sy) * image.width + sx) * 3;
      const std::size_t to = (static_cast<std::size_t>(y) * width + x) * 3;
      out[to] = image.pixels[from];
      out[to + 1] = image.pixels[from + 1];
      out[to + 2] = image.pixels[from + 2];
    }
  }
  return out;
}

// One open simulated camera, pulled by the kit: a frame is ready every 1/fps seconds (the
// offered rate nearest the one asked for),
// except while the scenario has the camera unplugged, when the next one is ready as it
// comes back. A camera that the scenario never brings back, or that a test unplugs, is
// lost.
class SimSession final : public CaptureSession {
 public:
  SimSession(SimCapture::Camera& camera, int device, int width, int height, double fps,
             std::vector<std::uint8_t> image, Journal& journal, Clock& clock)
      : m_camera(camera),
        m_device(device),
        m_width(width),
        m_height(height),
        m_image(std::move(image)),
        m_journal(journal),
        m_clock(clock),
        m_setUpAt(clock.seconds()),
        m_period(1.0 / fps) {
    std::lock_guard lock(m_camera.mutex);
    m_camera.session = this;
  }

  ~SimSession() override {
    {
      std::lock_guard lock(m_camera.mutex);
      m_camera.session = nullptr;
    }
    m_journal.write("Stop %d", m_device);
  }

  int width() const override { return m_width; }
  int height() const override { return m_height; }

  bool start(FrameSink&) override {
    schedule();
    return true;
  }

  bool restart() override {
    m_journal.write("Restart %d", m_device);
    {
      std::lock_guard lock(m_camera.mutex);
      if (!m_camera.plugged) return false;  // unplugged: there is nothing to open
    }
    schedule();
    return true;
  }

  // The wait is on the clock, which a wake or a loss ends early.
  Wait waitFrame() override {
    for (;;) {
      double due;
      {
        std::lock_guard lock(m_mutex);
        if (m_woken) {
          m_woken = false;
          return Wait::woken;
        }
        if (m_lost) return Wait::lost;
        const std::optional<double> present = presentFrom(m_next);
        if (!present) return Wait::lost;
        due = *present;
      }
      if (m_clock.seconds() >= due) return Wait::frame;
      m_clock.waitUntil(due, [this] {
        std::lock_guard lock(m_mutex);
        return m_woken || m_lost;
      });
    }
  }

  bool acquire(FrameView& view) override {
    // An unplugged camera delivers nothing, an image camera as well as a uniform one.
    const double now = since(m_clock.seconds());
    int value = valueAt(now);
    if (value == kAbsent) return false;
    if (m_camera.scenario.autoExposure) value = exposed(value);
    if (const int noise = noiseAt(now); noise > 0)
      value =
          std::clamp(value + std::uniform_int_distribution<int>(-noise, noise)(m_random), 0, 255);
    if (m_image.empty() && value != m_filled) {
      std::fill(m_frame.begin(), m_frame.end(), std::uint8_t(value));
      m_filled = value;
    }
    view = FrameView{m_frame.data(),    m_width,
                     m_height,          static_cast<std::size_t>(m_width) * 3,
                     ChannelOrder::rgb, RowOrder::topDown};
    return true;
  }

  void release() override {
    m_next += m_period;
    const double now = m_clock.seconds();
    if (m_next < now) m_next = now;  // late: go on from now rather than in a burst
  }

  void wake() override {
    {
      std::lock_guard lock(m_mutex);
      m_woken = true;
    }
    m_clock.notify();
  }

  // The camera is gone: the wait ends with `lost`.
  void lose() {
    {
      std::lock_guard lock(m_mutex);
      m_lost = true;
    }
    m_clock.notify();
  }

  bool hasGroup(PropertyGroup group) override {
    std::lock_guard lock(m_camera.mutex);
    return !m_camera.group(group).empty();
  }

  // The properties are guarded by the camera's mutex: the exposure model changes one from
  // the capture thread.
  bool getRange(PropertyGroup group, std::int32_t property,
                platform::PropertyRange& range) override {
    std::lock_guard lock(m_camera.mutex);
    const auto& properties = m_camera.group(group);
    const auto it = properties.find(property);
    if (it == properties.end()) return false;
    const auto& given = group == PropertyGroup::videoProcAmp ? m_camera.scenario.videoProcAmp
                                                             : m_camera.scenario.cameraControl;
    const sim::PropertyRange& initial = given.at(property);
    range = {it->second.min, it->second.max, it->second.delta, initial.value,
             kPropertyAuto | kPropertyManual};
    return true;
  }

  bool get(PropertyGroup group, std::int32_t property, std::int32_t& value,
           std::int32_t& flags) override {
    std::lock_guard lock(m_camera.mutex);
    const auto& properties = m_camera.group(group);
    const auto it = properties.find(property);
    if (it == properties.end()) return false;
    value = it->second.value;
    flags = it->second.flags;
    return true;
  }

  bool set(PropertyGroup group, std::int32_t property, std::int32_t value,
           std::int32_t flags) override {
    m_journal.write(group == PropertyGroup::videoProcAmp ? "SetVideoProcAmp %d %d %d %d"
                                                         : "SetCameraControl %d %d %d %d",
                    m_device, static_cast<int>(property), static_cast<int>(value),
                    static_cast<int>(flags));
    std::lock_guard lock(m_camera.mutex);
    auto& properties = m_camera.group(group);
    const auto it = properties.find(property);
    // Like a real camera: an unknown property or a value outside the range is refused.
    if (it == properties.end() || value < it->second.min || value > it->second.max) return false;
    it->second.value = value;
    it->second.flags = flags;
    return true;
  }

  std::string identity() const override { return m_camera.identity; }

  void showSettings() override {
    m_journal.write("SettingsDialog %d", m_device);
    std::printf("sim: camera %d (%s): settings\n", m_device, m_camera.scenario.name.c_str());
    std::lock_guard lock(m_camera.mutex);
    for (const PropertyGroup group : {PropertyGroup::videoProcAmp, PropertyGroup::cameraControl})
      for (const auto& [number, p] : m_camera.group(group))
        std::printf("  %s %ld: %d..%d step %d, value %d, flags %d\n",
                    group == PropertyGroup::videoProcAmp ? "video proc amp" : "camera control",
                    number, p.min, p.max, p.delta, p.value, p.flags);
  }

 private:
  // The first frame comes at once, with no wake pending.
  void schedule() {
    const double now = m_clock.seconds();
    std::lock_guard lock(m_mutex);
    m_woken = false;
    m_lost = false;
    m_next = now;
    if (m_frame.empty()) {
      m_frame = m_image;
      if (m_frame.empty()) m_frame.assign(static_cast<std::size_t>(m_width) * m_height * 3, 0);
    }
  }

  double since(double t) const { return t - m_setUpAt; }

  // The uniform byte value of the frame `since` seconds after set-up; 0 before the
  // first step, and kAbsent while the camera is unplugged.
  static constexpr int kAbsent = -1;
  int valueAt(double at) const {
    int value = 0;
    for (const auto& step : m_camera.scenario.frames)
      if (step.at <= at) value = step.absent ? kAbsent : step.value;
    return value;
  }

  // The frame level the scene `value` gives at the exposure in force: with the exposure on
  // automatic, one step nearer to the one that brings it nearest 128 first.
  int exposed(int value) {
    std::lock_guard lock(m_camera.mutex);
    auto& exposure = m_camera.control.at(cameraControl::kExposure);
    const int initial = m_camera.scenario.cameraControl.at(cameraControl::kExposure).value;
    if (exposure.flags & kPropertyAuto) {
      const double wanted = initial + std::log2(128.0 / std::max(value, 1));
      const int target =
          std::clamp(static_cast<int>(std::lround(wanted)), exposure.min, exposure.max);
      exposure.value += (target > exposure.value) - (target < exposure.value);
    }
    return std::clamp(static_cast<int>(std::lround(value * std::exp2(exposure.value - initial))), 0,
                      255);
  }

  // The noise amplitude of the step in force `at` seconds after set-up.
  int noiseAt(double at) const {
    int noise = 0;
    for (const auto& step : m_camera.scenario.frames)
      if (step.at <= at) noise = step.noise;
    return noise;
  }

  // The first time from `t` on at which the camera is plugged in; none when the scenario
  // never brings it back.
  std::optional<double> presentFrom(double t) const {
    const double from = since(t);
    if (valueAt(from) != kAbsent) return t;
    std::optional<double> back;
    for (const auto& step : m_camera.scenario.frames)
      if (step.at > from && valueAt(step.at) != kAbsent && (!back || step.at < *back))
        back = step.at;
    if (!back) return std::nullopt;
    return m_setUpAt + *back;
  }

  SimCapture::Camera& m_camera;
  const int m_device;
  const int m_width;
  const int m_height;
  const std::vector<std::uint8_t> m_image;  // RGB rows top-down; empty for uniform frames
  Journal& m_journal;
  Clock& m_clock;
  const double m_setUpAt;  // clock readings, in seconds
  const double m_period;

  // The capture thread's own: the frame it hands over and when the next one is due.
  std::vector<std::uint8_t> m_frame;
  int m_filled = -1;
  double m_next = 0;
  std::minstd_rand m_random{12345};  // the noise, the same sequence in every run

  std::mutex m_mutex;
  bool m_woken = false;
  bool m_lost = false;
};

}  // namespace

double deliveredRate(const std::vector<double>& offered, std::int64_t frameTime) {
  if (offered.empty()) return 30.0;
  if (frameTime <= 0) return offered.front();
  const double asked = 1e7 / static_cast<double>(frameTime);
  double best = offered.front();
  for (const double rate : offered) {
    const double gap = std::abs(rate - asked), bestGap = std::abs(best - asked);
    if (gap < bestGap || (gap == bestGap && rate > best)) best = rate;
  }
  return best;
}

SimCapture::SimCapture(std::vector<CameraSpec> cameras, Journal& journal, Clock& clock,
                       const std::string& scenarioName)
    : m_journal(journal), m_clock(clock) {
  for (auto& given : cameras) {
    auto camera = std::make_unique<Camera>();
    if (!scenarioName.empty())
      camera->identity = "sim " + scenarioName + " camera " + std::to_string(m_cameras.size());
    camera->procAmp = given.videoProcAmp;
    camera->control = given.cameraControl;
    camera->scenario = std::move(given);
    m_cameras.push_back(std::move(camera));
  }
}

SimCapture::~SimCapture() = default;

std::vector<std::string> SimCapture::listDevices() {
  std::vector<std::string> names;
  for (const auto& camera : m_cameras) names.push_back(camera->scenario.name);
  return names;
}

std::unique_ptr<CaptureSession> SimCapture::open(int device, const OpenRequest& request,
                                                 OpenStatus& status) {
  if (device < 0 || static_cast<std::size_t>(device) >= m_cameras.size()) {
    status = OpenStatus::noDevice;
    return nullptr;
  }
  Camera& camera = *m_cameras[static_cast<std::size_t>(device)];
  {
    std::lock_guard lock(camera.mutex);
    if (!camera.plugged) {
      status = OpenStatus::noDevice;
      return nullptr;
    }
    if (camera.scenario.busy || camera.session) {
      status = OpenStatus::busy;
      return nullptr;
    }
  }
  std::vector<std::pair<int, int>> sizes = camera.scenario.sizes;
  if (sizes.empty()) sizes.emplace_back(640, 480);
  const auto [width, height] = nearestSize(sizes, request.width, request.height);
  std::vector<std::uint8_t> pixels;
  if (!camera.scenario.image.empty()) {
    PpmImage image;
    std::string error;
    if (!readPpm(camera.scenario.image, image, error)) {
      std::printf("sim: camera %d: image %s: %s\n", device, camera.scenario.image.c_str(),
                  error.c_str());
      status = OpenStatus::failed;
      return nullptr;
    }
    pixels = resample(image, width, height);
  }
  m_journal.write("Setup %d %dx%d", device, width, height);
  status = OpenStatus::opened;
  return std::make_unique<SimSession>(camera, device, width, height,
                                      deliveredRate(camera.scenario.fps, request.frameTime),
                                      std::move(pixels), m_journal, m_clock);
}

bool SimCapture::property(int device, PropertyGroup group, std::int32_t number, std::int32_t& value,
                          std::int32_t& flags) const {
  if (device < 0 || static_cast<std::size_t>(device) >= m_cameras.size()) return false;
  Camera& camera = *m_cameras[static_cast<std::size_t>(device)];
  std::lock_guard lock(camera.mutex);
  const auto& properties = group == PropertyGroup::videoProcAmp ? camera.procAmp : camera.control;
  const auto it = properties.find(number);
  if (it == properties.end()) return false;
  value = it->second.value;
  flags = it->second.flags;
  return true;
}

void SimCapture::setPlugged(int device, bool plugged) {
  if (device < 0 || static_cast<std::size_t>(device) >= m_cameras.size()) return;
  Camera& camera = *m_cameras[static_cast<std::size_t>(device)];
  std::lock_guard lock(camera.mutex);
  camera.plugged = plugged;
  if (!plugged && camera.session) camera.session->lose();
}

}  // namespace platform::sim
