#include "platform/process/standard_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

void prepareStandardStreams() {
  // In order, so the lowest free descriptor that open returns is the one that is closed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  // Before anything is written: a buffer mode can only be set on a stream not yet used.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

// A terminal stays when the program ends.
void holdOwnConsole() {}

void flushStandardOutput() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
  // What is still buffered is dropped with the stream's error; the descriptor now leads
  // nowhere, so later writes cost nothing and fail no more.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
  std::clearerr(stdout);
}

}  // namespace platform
