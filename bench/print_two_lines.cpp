// Reference program: starts, prints two lines, exits.
#include <cstdio>

int main() {
  std::printf("Solmira - webcam ambient light sensor for monitor brightness\n");
  std::printf("Solmira [ VfWDeviceNo | ( MonitorNo|MonitorName(-1=all) Brightness(0-100%%) ) ]\n");
  return 0;
}
