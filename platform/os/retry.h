#pragma once

// Retrying a system call that a signal interrupted.

#include <cerrno>
#include <type_traits>
#include <utility>

namespace platform::os {

// Calls `call()` again while it fails (a negative result) with errno EINTR; returns the
// last result, errno left as that call set it. For calls returning int, ssize_t and the like.
template <class F>
auto retryOnEintr(F&& call) {
  using Result = std::invoke_result_t<F&>;
  static_assert(std::is_signed_v<Result>, "retryOnEintr takes calls with a signed result");
  for (;;) {
    const Result result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace platform::os
