// Runs two commands alternately, N times each, and prints for each the median wall time
// and the peak resident memory of its runs. Being small, its own memory does not show in
// the children's peak, which fork copies from the parent.
//
// Usage: measure_runs N command-a... -- command-b...
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Result {
  std::vector<double> seconds;
  long peakKb = 0;
};

bool runOnce(char** argv, Result& result) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return false;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  result.seconds.push_back(elapsed.count());
  result.peakKb = std::max(result.peakKb, usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s N command-a... -- command-b...\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  int split = 2;
  while (split < argc && std::strcmp(argv[split], "--") != 0) ++split;
  if (split >= argc - 1 || runs < 1) return 2;
  argv[split] = nullptr;
  char** a = argv + 2;
  char** b = argv + split + 1;
  Result ra, rb;
  for (int i = 0; i < runs; ++i) {
    if (!runOnce(a, ra) || !runOnce(b, rb)) {
      std::fprintf(stderr, "a command failed\n");
      return 1;
    }
  }
  std::printf("%.6f %ld\n%.6f %ld\n", median(ra.seconds), ra.peakKb, median(rb.seconds), rb.peakKb);
  return 0;
}
