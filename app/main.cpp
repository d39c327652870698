// Solmira: a webcam as an ambient-light sensor that drives the monitors' brightness.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/sensor_loop.h"
#include "platform/process/services.h"
#include "platform/text/text.h"
#include "sensor/app.h"

// The one application object, built before main runs.
triangleApp g_app(platform::processServices());

int main(int argc, char** argv) {
  // Monitor descriptions are converted to text in the user's character set.
  std::setlocale(LC_CTYPE, "");

  std::printf("Solmira - webcam ambient light sensor for monitor brightness\n");
  std::printf("Solmira [ VfWDeviceNo | ( MonitorNo|MonitorName(-1=all) Brightness(0-100%%) ) ]\n");

  // The arguments in the program's text, converted once; the selector refers into them
  // for the length of the request.
  static const std::vector<std::string> arguments = platform::text::arguments(argc, argv);
  std::vector<const char*> texts{argc > 0 ? argv[0] : ""};
  for (const std::string& argument : arguments) texts.push_back(argument.c_str());
  const cmdline::Choice choice = cmdline::choose(static_cast<int>(texts.size()), texts.data());
  if (choice.mode == cmdline::Mode::oneShot) {
    g_app.ApplyBrightness(choice.selector, choice.percent);
    return 0;
  }
  sensorMode(choice.device);
  return 0;
}
