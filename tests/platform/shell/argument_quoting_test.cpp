#include "platform/shell/argument_quoting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::vector<std::string> arguments;
  std::string commandLine;
};

// Each command line splits back into its arguments by the Windows rules: 2n backslashes
// before a quote give n and the quote delimits; 2n+1 give n and a literal quote;
// backslashes elsewhere are literal.
TEST(ArgumentQuotingTest, JoinsArgumentsSoThatWindowsSplitsThemBack) {
  const Case cases[] = {
      {{"SetBrightness", "50"}, "SetBrightness 50"},
      {{}, ""},
      {{""}, "\"\""},
      {{"a", "", "b"}, "a \"\" b"},
      {{"two words"}, "\"two words\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a\\\\\\b"}, "a\\\\\\b"},
      {{"a\\\"b"}, "\"a\\\\\\\"b\""},
      {{"C:\\My Dir\\"}, "\"C:\\My Dir\\\\\""},
      {{"C:\\dir\\"}, "C:\\dir\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::joinArguments(c.arguments), c.commandLine);
}

}  // namespace
