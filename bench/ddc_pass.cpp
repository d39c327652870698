// The length of the sensor loop's passes on the Linux services: the program's own loop
// (app/sensor_loop.cpp) and application object, with the real Linux monitors (libddcutil),
// the real V4L2 camera and the shell, but the null window, so that no display is needed
// and drawing costs nothing. Meant to run under solmira-vdev with a camera whose light
// changes, so that measurements keep making brightness requests.
//
// A pass is timed from one pollEvents() to the next, which is the time the window gets
// no answer to its events. Each pass is classed by what it did: a request (a measurement
// whose percentage differs from the last, so the monitors are enumerated and set; the
// first request also loads libddcutil, detects the displays and reads each range), a
// measurement that set nothing (the same percentage as before), or no measurement (the
// loop sleeps 33 ms).
//
// Prints, in milliseconds, one class a line:
//   first <ms>                           the pass of the first request
//   request <median> <max> <count>       the later requests
//   repeat <median> <max> <count>        measurements that set nothing
//   idle <median> <max> <count>          passes without a measurement
// The program's own lines are dropped.
//
// Usage: ddc_pass [SECONDS]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/sensor_loop.h"
#include "platform/process/services.h"
#include "platform/window/null.h"
#include "sensor/app.h"

// The program's one application object, on the Linux services.
triangleApp g_app(platform::processServices());

namespace {

using Clock = std::chrono::steady_clock;

struct Passes {
  double first = -1;
  std::vector<double> request, repeat, idle;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void printFigures(std::FILE* out, const char* name, const std::vector<double>& v) {
  if (v.empty()) {
    std::fprintf(out, "%s - - 0\n", name);
    return;
  }
  std::fprintf(out, "%s %.3f %.3f %zu\n", name, median(v), *std::max_element(v.begin(), v.end()),
               v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
    return 2;
  }
  // The figures go to the standard output given; what the program prints, to /dev/null.
  std::FILE* out = fdopen(::dup(1), "w");
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!out || devnull < 0 || ::dup2(devnull, 1) < 0) return 1;
  ::close(devnull);

  Passes passes;
  Clock::time_point start, previous;
  double lastUpdate = g_lastUpdateTime;
  std::int32_t lastBrightness = g_app.walk().brightness();
  bool measuredBeforeFirstPoll = false;
  platform::window::null::setPollHook([&](long poll) {
    const Clock::time_point now = Clock::now();
    const bool measured = g_lastUpdateTime != lastUpdate;
    const bool requested = g_app.walk().brightness() != lastBrightness;
    lastUpdate = g_lastUpdateTime;
    lastBrightness = g_app.walk().brightness();
    if (poll == 1) {
      // The first pass began before any poll, so it has no start to time from.
      start = now;
      measuredBeforeFirstPoll = measured;
    } else {
      const double ms = std::chrono::duration<double, std::milli>(now - previous).count();
      if (requested && passes.first < 0)
        passes.first = ms;
      else if (requested)
        passes.request.push_back(ms);
      else if (measured)
        passes.repeat.push_back(ms);
      else
        passes.idle.push_back(ms);
    }
    previous = now;
    if (std::chrono::duration<double>(now - start).count() >= seconds)
      platform::window::null::requestClose();
  });

  // As the program does: the monitors are detected while the window opens and the
  // camera starts, and the last sets are waited for before the camera is put back.
  platform::processServices().monitors.StartDetection();
  sensorMode(g_app, 0);
  platform::processServices().monitors.FinishPendingSets(1000);
  std::fflush(stdout);

  if (measuredBeforeFirstPoll) std::fprintf(stderr, "ddc_pass: the first pass measured\n");
  if (passes.first < 0) {
    std::fprintf(stderr, "ddc_pass: no brightness request was made\n");
    return 1;
  }
  std::fprintf(out, "first %.3f\n", passes.first);
  printFigures(out, "request", passes.request);
  printFigures(out, "repeat", passes.repeat);
  printFigures(out, "idle", passes.idle);
  std::fclose(out);
  return 0;
}
