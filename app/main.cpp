// Solmira: a webcam as an ambient-light sensor that drives the monitors' brightness.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/sensor_loop.h"
#include "app/settings_startup.h"
#include "platform/process/services.h"
#include "platform/process/standard_streams.h"
#include "platform/text/text.h"
#include "sensor/app.h"

// Before every other constructor of the program, the application object's included: no
// file it opens may become standard input or output.
__attribute__((constructor(101))) static void prepareProcess() {
  platform::prepareStandardStreams();
}

namespace {

constexpr const char* kUsage =
    "Solmira [ VfWDeviceNo | ( MonitorNo|MonitorName(-1=all) Brightness(0-100%) ) ]\n";

constexpr const char* kHelp =
    "\n"
    "  solmira                   sensor mode on camera 0: its light sets every monitor\n"
    "  solmira DEVICE            sensor mode on camera number DEVICE\n"
    "  solmira SELECTOR PERCENT  set the selected monitors to PERCENT (0-100) once\n"
    "  solmira --list, -l        list the monitors: number, description, where it is,\n"
    "                            range; then those that cannot be reached, and why\n"
    "  solmira --help, -h        show this help\n"
    "  solmira --version, -V     show the version\n"
    "\n"
    "SELECTOR: -1 for every monitor (nircmd is started too), a monitor's number as\n"
    "--list prints it (from 0), or its description, exactly. A selector that picks no\n"
    "monitor is reported on standard error; a PERCENT without a number is refused\n"
    "(exit status 2) and nothing is touched.\n"
#if !defined(_WIN32)
    "Monitors it cannot reach (--list says why): permission denied on /dev/i2c-N:\n"
    "join the i2c group or add a udev rule; no /dev/i2c-* at all: modprobe i2c-dev.\n"
    "A camera it may not open: join the video group.\n"
#endif
    "In the window: the mouse wheel moves the brightness offset; 1 and 2 set the\n"
    "exposure to 10 % and 90 %, 5 and 6 the white balance to 12 % and 88 %; Q stops\n"
    "the camera, R restarts it, S opens its settings; Esc ends the program.\n"
#if defined(_WIN32)
    "More in README-windows.txt.\n";
#else
    "More in the manual page: man solmira\n";
#endif

}  // namespace

// The one application object, built before main runs.
triangleApp g_app(platform::processServices());

int main(int argc, char** argv) {
  // Monitor descriptions are converted to text in the user's character set.
  std::setlocale(LC_CTYPE, "");
  // The arguments in the program's text, converted once; the selector refers into them
  // for the length of the request.
  static const std::vector<std::string> arguments = platform::text::arguments(argc, argv);
  std::vector<const char*> texts{argc > 0 ? argv[0] : ""};
  for (const std::string& argument : arguments) texts.push_back(argument.c_str());
  const cmdline::Choice choice = cmdline::choose(static_cast<int>(texts.size()), texts.data());
  // The capture kit's line comes first, except in the answers to a question, whose first
  // line is the answer: solmira --version | head -1 gives the version.
  if (choice.mode != cmdline::Mode::help && choice.mode != cmdline::Mode::version &&
      choice.mode != cmdline::Mode::list)
    g_app.capture().announce();
  if (choice.mode == cmdline::Mode::badPercent) {
    // Refused before anything is read or touched: a percentage of 0 would turn the
    // monitors dark.
    platform::text::writeErr(std::string("solmira: \"") + choice.text +
                             "\" is no percentage: PERCENT is a number, 0 to 100\n" + kUsage);
    platform::holdOwnConsole();
    return 2;
  }
  if (choice.mode == cmdline::Mode::version) {
    std::printf("Solmira %s\n", SOLMIRA_VERSION);
    return 0;
  }
  // Read once, before any monitor or camera is touched; a bad file ends the program here.
  // The help touches nothing and is there to be read whatever the file holds.
  settings::Settings settings;
  if (choice.mode != cmdline::Mode::help) {
    settings = readSettingsOrExit();
    applySettings(g_app, settings);
  }
  // The monitors are found meanwhile (in sensor mode, while the window opens and the
  // camera starts), so that the first request finds them found.
  platform::Monitors& monitors = platform::processServices().monitors;
  if (choice.mode == cmdline::Mode::oneShot || choice.mode == cmdline::Mode::list ||
      choice.mode == cmdline::Mode::sensor)
    monitors.StartDetection();

  std::printf("Solmira - webcam ambient light sensor for monitor brightness\n");
  std::fputs(kUsage, stdout);

  switch (choice.mode) {
    case cmdline::Mode::oneShot:
      g_app.ApplyBrightness(choice.selector, choice.percent);
      // Its sets may still be under way on the monitors' buses.
      monitors.FinishPendingSets();
      break;
    case cmdline::Mode::list:
      g_app.ListMonitors();
      break;
    case cmdline::Mode::help:
      std::fputs(kHelp, stdout);
      break;
    case cmdline::Mode::version:
    case cmdline::Mode::badPercent:
      break;
    case cmdline::Mode::sensor:
      // Without a window sensor mode ends at once, with the window layer's reason.
      if (!sensorMode(g_app, choice.device, settings.preview)) platform::holdOwnConsole();
      // Before the camera is put back (as the application object goes): the last
      // request's sets, a second at most, so that nothing reaches a monitor after it.
      monitors.FinishPendingSets(1000);
      break;
  }
  return 0;
}
