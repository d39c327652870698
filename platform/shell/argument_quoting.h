// Command lines for Windows programs, which get one text and split it themselves.
#pragma once

#include <span>
#include <string>

namespace platform {

// Joins the arguments with single blanks so that the usual Windows splitting rules
// (CommandLineToArgvW, the C runtime's) give them back one by one: an argument that is
// empty or holds a blank, a tab or a quote is quoted, with its backslashes escaped where
// they come before a quote.
std::string joinArguments(std::span<const std::string> arguments);

}  // namespace platform
