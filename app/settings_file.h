// The settings file: TOML, read once at start.
#pragma once

#include <string>
#include <string_view>

#include "sensor/settings.h"

namespace settings {

// Turns the bytes of the settings file named `file` into the UTF-8 text that parse()
// takes: UTF-8 as it is (a byte-order mark dropped), UTF-16 with its byte-order mark (as
// Notepad saves "Unicode") converted. Any other bytes, such as a file saved in a code page,
// are refused with one line in `error`: "<file>:<line>: ...; save the file as UTF-8".
bool decode(std::string& bytes, const std::string& file, std::string& error);

// Parses the text of the settings file named `file`. On failure returns false and puts
// one line in `error`: "<file>:<line>: <key>: <what is allowed>".
bool parse(std::string_view text, const std::string& file, Settings& settings, std::string& error);

}  // namespace settings
