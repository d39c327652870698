#include "platform/process/standard_streams.h"

#include <cstdio>

namespace platform {

// A write to a pipe whose reader went away fails on Windows without a signal; the
// standard streams are left as the runtime set them up.
void prepareStandardStreams() {}

void flushStandardOutput() { std::fflush(stdout); }

}  // namespace platform
