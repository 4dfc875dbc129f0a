// Peer text on its way into another application keeps only printable text, tabs and line feeds.

#include "core/control_chars.h"

#include <gtest/gtest.h>

namespace quillorin::core {
namespace {

TEST(WithoutControlCharacters, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Grüße, world 😀 ½", "Grüße, world 😀 ½"},
      {"a\tb\nc", "a\tb\nc"},
      {"", ""},
      // C0 controls other than tab and line feed, NUL included.
      {std::string("a\0b", 3), "ab"},
      {std::string("x\x01\x03\x04\x07\x08\x0b\x0c\x0e\x14\x15\x16\x17\x1a\x1b\x1c\x1f") + "y", "xy"},
      // DEL and the C1 controls; the first character after them stays.
      {std::string("a\x7f") + "b", "ab"},
      {"a\u0080b\u0085c\u009bd\u009fe\u00a0f", "abcde\u00a0f"},
      // The bracketed-paste markers lose their ESC and are plain text then.
      {"ls\x1b[201~rm -rf ~\x1b[200~", "ls[201~rm -rf ~[200~"},
      // A stray byte: U+FFFD, never an 8-bit CSI.
      {std::string("\x9b") + "201~", "\uFFFD201~"},
      {"\xc2", "\xef\xbf\xbd"},
      // Line ends.
      {"one\r\ntwo", "one\ntwo"},
      {"one\rtwo\r", "one\ntwo\n"},
      {"a\r\r\nb", "a\n\nb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(without_control_characters(c.in), c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace quillorin::core
