// The settings file: TOML, read once at start.
#pragma once

#include <string>
#include <string_view>

#include "sensor/settings.h"

namespace settings {

// Parses the text of the settings file named `file`. On failure returns false and puts
// one line in `error`: "<file>:<line>: <key>: <what is allowed>".
bool parse(std::string_view text, const std::string& file, Settings& settings, std::string& error);

}  // namespace settings
