#pragma once

// One stderr line for a backend's failure, with the reason the OS gave.

#include <string>

namespace platform::os {

// Writes "<prefix>: <what>: <reason>\n" to stderr in one call, so that lines of two threads
// do not interleave.
void reportFailure(const char* prefix, const std::string& what, const std::string& reason);

// The text of an errno value; safe to call from any thread.
std::string errnoText(int error);

}  // namespace platform::os
