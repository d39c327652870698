// Reference program: starts, prints two lines, exits. Built statically as the one-shot
// floor, and once more as the program is linked (the C library shared, the C++ library
// static) and setting the character type from the environment as the program does, to
// show what those two cost.
#include <cstdio>
#ifdef SOLMIRA_BENCH_SET_LOCALE
#include <clocale>
#endif

int main() {
#ifdef SOLMIRA_BENCH_SET_LOCALE
  std::setlocale(LC_CTYPE, "");
#endif
  std::printf("Solmira - webcam ambient light sensor for monitor brightness\n");
  std::printf("Solmira [ VfWDeviceNo | ( MonitorNo|MonitorName(-1=all) Brightness(0-100%%) ) ]\n");
  return 0;
}
