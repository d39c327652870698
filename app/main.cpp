// Solmira: a webcam as an ambient-light sensor that drives the monitors' brightness.
#include <clocale>
#include <cstdio>

#include "app/cmdline.h"
#include "app/sensor_loop.h"
#include "app/settings_startup.h"
#include "platform/process/services.h"
#include "sensor/app.h"

// The one application object, built before main runs.
triangleApp g_app(platform::processServices());

int main(int argc, char** argv) {
  // Monitor descriptions are converted to text in the user's character set.
  std::setlocale(LC_CTYPE, "");
  // Read once, before any monitor or camera is touched; a bad file ends the program here.
  applySettings(g_app, readSettingsOrExit());

  std::printf("Solmira - webcam ambient light sensor for monitor brightness\n");
  std::printf("Solmira [ VfWDeviceNo | ( MonitorNo|MonitorName(-1=all) Brightness(0-100%%) ) ]\n");

  const cmdline::Choice choice = cmdline::choose(argc, argv);
  if (choice.mode == cmdline::Mode::oneShot) {
    g_app.ApplyBrightness(choice.selector, choice.percent);
    return 0;
  }
  sensorMode(choice.device);
  return 0;
}
