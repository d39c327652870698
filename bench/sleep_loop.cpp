// Reference program: a loop that only sleeps 33 ms a pass, for as long as it is let run.
#include <chrono>
#include <thread>

int main() {
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(33));
}
