// Reference program for a one-shot that starts the external tool: starts, prints two
// lines, starts `nircmd SetBrightness <value>` from PATH with no standard input (as the
// program does, posix_spawnp and no shell) and exits without waiting for it.
//
// Usage: print_and_spawn [value]
#include <spawn.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  std::printf("Solmira - webcam ambient light sensor for monitor brightness\n");
  std::printf("Solmira [ VfWDeviceNo | ( MonitorNo|MonitorName(-1=all) Brightness(0-100%%) ) ]\n");
  std::fflush(stdout);
  char tool[] = "nircmd";
  char verb[] = "SetBrightness";
  char fifty[] = "50";
  char* args[] = {tool, verb, argc > 1 ? argv[1] : fifty, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, tool, &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? 0 : 1;
}
