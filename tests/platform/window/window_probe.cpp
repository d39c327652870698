// A small program on the windowing layer, driven line by line from standard input by the
// window tests; it answers on standard output, one line per callback or command.
//   window_probe [red green blue alpha depth stencil]
// Commands: poll, swap, getkey <code>, param <number>, size, time, sticky on|off,
// autopoll on|off, title <text>, quit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/window/window.h"

namespace window = platform::window;

namespace {

// Each line is flushed because standard output to a pipe is normally buffered in blocks, and a
// reader waiting for the line would get nothing.
void keyfun(int key, int action) { std::printf("key %d %d\n", key, action), std::fflush(stdout); }
void wheelfun(int position) { std::printf("wheel %d\n", position), std::fflush(stdout); }
void sizefun(int width, int height) {
  std::printf("size %d %d\n", width, height), std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int bits[6] = {24, 24, 24, 24, 24, 24};
  // Arguments replace the defaults from the left: "8 8 8" gives 8 8 8 24 24 24. Text that is not a
  // number becomes 0.
  for (int i = 1; i < argc && i <= 6; ++i) bits[i - 1] = std::atoi(argv[i]);

  std::printf("init %d\n", window::init());
  const int opened = window::openWindow(160, 120, bits[0], bits[1], bits[2], bits[3], bits[4],
                                        bits[5], window::kWindow);
  std::printf("open %d\n", opened);
  std::fflush(stdout);
  // The exit status is 0 here too; a reader learns of the failure from "open 0" and never sees
  // "ready".
  if (!opened) {
    window::terminate();
    return 0;
  }
  // Registration calls back at once, so the first wheel and size lines come before "ready".
  window::setKeyCallback(keyfun);
  window::setMouseWheelCallback(wheelfun);
  window::setWindowSizeCallback(sizefun);
  window::enable(window::kStickyKeys);
  window::disable(window::kAutoPollEvents);
  std::printf("ready\n");
  std::fflush(stdout);

  // A command and its newline must fit in 255 characters; fgets hands over the rest of a longer
  // line as the next command.
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    line[std::strcspn(line, "\n")] = 0;
    const std::string command = line;
    // Points into line, so it holds only until the next read; without a space it is empty.
    const char* arg = std::strchr(line, ' ') ? std::strchr(line, ' ') + 1 : "";
    if (command == "poll") {
      window::pollEvents();
      // Printed after the callbacks' own lines, so it marks the end of what this poll delivered.
      std::printf("polled\n");
    } else if (command == "swap") {
      window::swapBuffers();
      std::printf("swapped\n");
    } else if (command.starts_with("getkey ")) {
      std::printf("getkey %s %d\n", arg, window::getKey(std::atoi(arg)));
    } else if (command.starts_with("param ")) {
      // Base 0 lets the number be written in hexadecimal too: 0x10 is read as 16.
      std::printf("param %s %d\n", arg,
                  window::getWindowParam(static_cast<int>(std::strtol(arg, nullptr, 0))));
    } else if (command == "size") {
      int width = -1, height = -1;
      window::getWindowSize(&width, &height);
      // Named getsize to tell the answer from the callback's size line.
      std::printf("getsize %d %d\n", width, height);
    } else if (command == "time") {
      std::printf("time %.6f\n", window::getTime());
    } else if (command.starts_with("sticky ")) {
      // Anything other than "on" turns the setting off.
      std::strcmp(arg, "on") == 0 ? window::enable(window::kStickyKeys)
                                  : window::disable(window::kStickyKeys);
      std::printf("ok\n");
    } else if (command.starts_with("autopoll ")) {
      std::strcmp(arg, "on") == 0 ? window::enable(window::kAutoPollEvents)
                                  : window::disable(window::kAutoPollEvents);
      std::printf("ok\n");
    } else if (command.starts_with("title ")) {
      window::setWindowTitle(arg);
      std::printf("ok\n");
    } else if (command == "quit") {
      break;
    } else {
      std::printf("unknown %s\n", line);
    }
    std::fflush(stdout);
  }
  // Reached by quit and by the end of the input alike.
  window::terminate();
  std::printf("bye\n");
  return 0;
}
