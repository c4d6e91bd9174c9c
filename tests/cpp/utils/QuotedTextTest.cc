#include <velmora/utils/QuotedText.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(QuotedText, KeepsShortTextWholeAndCutsLongTextAfter100Characters) {
  std::string hundred(100, 'k');
  struct Case {
    std::string text;
    std::string quoted;
  };
  std::vector<Case> cases = {
      {"", "''"},
      {"key", "'key'"},
      {hundred, "'" + hundred + "'"},
      {hundred + "x", "'" + hundred + "'... (101 bytes)"},
      {std::string(3000, 'k'), "'" + hundred + "'... (3000 bytes)"},
      // Characters, not bytes: "é" is two bytes and never split.
      {std::string("\xC3\xA9") + std::string(99, 'a'),
       "'\xC3\xA9" + std::string(99, 'a') + "'"},
      {std::string(99, 'a') + "\xC3\xA9\xC3\xA9",
       "'" + std::string(99, 'a') + "\xC3\xA9'... (103 bytes)"},
      // Bytes inside a character counted, at the start and past the cut.
      {std::string(150, '\x80'), "'" + std::string(150, '\x80') + "'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quotedText(c.text), c.quoted) << c.text.size();
  }
  EXPECT_EQ(quotedText("line", "\"", "\""), "\"line\"");
  EXPECT_EQ(quotedText(std::string(200, 'n'), "(", ")"),
            "(" + std::string(100, 'n') + ")... (200 bytes)");
}

}  // namespace
}  // namespace velmora
