/*
 * Checks that retryOnEintr repeats a call only while it fails with EINTR, using a callable that
 * plays back a list of errors and counts its calls.
 */
#include "platform/os/retry.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cerrno>
#include <type_traits>
#include <vector>

namespace platform::os {
namespace {

// A call that fails with each errno of `errors` in turn, then returns `success`.
template <class Result>
struct Scripted {
  std::vector<int> errors;
  Result success;
  int calls = 0;
  Result operator()() {
    if (static_cast<std::size_t>(calls) < errors.size()) {
      errno = errors[calls++];
      return -1;
    }
    ++calls;
    return success;
  }
};

TEST(RetryOnEintr, RetriesOnlyInterruptedCalls) {
  struct Case {
    std::vector<int> errors;
    int calls;
    long result;
    int error;  // errno after the last call, when it failed
  };
  // In the last case the second call fails with EIO, so the third error is never reached: 2 calls,
  // result -1.
  const std::vector<Case> cases = {
      {{}, 1, 7, 0},
      {{EINTR, EINTR}, 3, 7, 0},
      {{EAGAIN}, 1, -1, EAGAIN},
      {{EINTR, EIO, EINTR}, 2, -1, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.errors.size() << " errors, " << c.calls << " calls");
    Scripted<int> call{c.errors, 7};
    EXPECT_EQ(retryOnEintr(call), c.result);
    EXPECT_EQ(call.calls, c.calls);
    // After a success errno may still hold the EINTR of an earlier try, so it is compared only on
    // failure.
    if (c.result < 0) {
      EXPECT_EQ(errno, c.error);
    }

    // A fresh script, since the first has used up its errors; the result type must stay ssize_t.
    Scripted<ssize_t> wide{c.errors, 7};
    const auto result = retryOnEintr(wide);
    static_assert(std::is_same_v<decltype(result), const ssize_t>);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(wide.calls, c.calls);
  }
}

}  // namespace
}  // namespace platform::os
