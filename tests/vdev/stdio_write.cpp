// stdio_write fopen|fdopen FILE TEXT: writes TEXT to FILE through a stdio stream, as a
// program that sets a backlight with fprintf does (fopen(), or fdopen() on a descriptor
// of open()'s), and prints "written" or why the write failed (fclose() reports it).
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: stdio_write fopen|fdopen FILE TEXT\n");
    return 2;
  }
  const std::string how = argv[1];
  std::FILE* file = nullptr;
  if (how == "fopen") {
    file = std::fopen(argv[2], "w");
  } else {
    const int fd = ::open(argv[2], O_WRONLY | O_TRUNC | O_CLOEXEC);
    file = fd < 0 ? nullptr : ::fdopen(fd, "w");
  }
  if (!file) {
    std::printf("%s: %s\n", how.c_str(), std::strerror(errno));
    return 1;
  }
  std::fprintf(file, "%s\n", argv[3]);
  if (std::fclose(file) != 0) {
    std::printf("fclose: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("written\n");
  return 0;
}
