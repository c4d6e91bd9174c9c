#include <velmora/dataset/CsvDataSource.h>
#include <velmora/dataset/CsvParser.h>

#include <core/MessageCases.h>
#include <support/LineSource.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::dataset {
namespace {

using tovel::testing::expectMessages;
using Fields = std::vector<std::string>;

// Q stands for a double quote, B for a backslash, N for a newline.
std::string spell(std::string text) {
  for (char& c : text) {
    if (c == 'Q') c = '"';
    if (c == 'B') c = '\\';
    if (c == 'N') c = '\n';
  }
  return text;
}

TEST(CsvParserTest, SplitsTheDialectsCases) {
  struct Case {
    std::string line;
    Fields fields;
  };
  std::vector<Case> cases = {
      {"a,b,c", {"a", "b", "c"}},
      {"a,", {"a", ""}},
      {"", {""}},
      {",", {"", ""}},
      {"a,b\r\n", {"a", "b"}},
      {"a,bN", {"a", "b"}},
      {"a,b\r", {"a", "b"}},
      {"aNN", {"aN"}},
      {"Qa,bQ,c", {"a,b", "c"}},
      {"QabcQ", {"abc"}},
      {"QaQQbQ,c", {"aQQb", "c"}},
      {"aQb,c", {"aQb", "c"}},
      {"QabQc,d", {"QabQc", "d"}},
      {"Qa,bQc,d", {"Qa", "bQc", "d"}},
      {"a,Qb,c", {"a", "Qb", "c"}},
      {"a,Qb,", {"a", "Qb", ""}},
      {"Qabc", {"Qabc"}},
      {"QaBQ,bQ", {"aB", "bQ"}},
      {"QxNyQ,z", {"xNy", "z"}},
      {"QQ,x", {"", "x"}},
  };
  for (const auto& c : cases) {
    Fields expected;
    for (const auto& f : c.fields) expected.push_back(spell(f));
    EXPECT_EQ(csv::parseLine(spell(c.line), ','), expected) << c.line;
  }
  EXPECT_EQ(csv::parseLine("a\tb|c", '\t'), (Fields{"a", "b|c"}));
  EXPECT_EQ(csv::parseLine("a;b", ';'), (Fields{"a", "b"}));
}

TEST(CsvParserTest, RefusesNewlinesAndDelimiters) {
  expectMessages<std::invalid_argument>({
      {[] { csv::parseLine("a\nb", ','); },
       "Found unexpected unquoted newline in: \"a\nb\""},
      {[] { csv::parseLine("a", '\n'); },
       "Cannot use newline character as delimiter."},
      {[] { csv::parseLine("a", '\r'); },
       "Cannot use return character as delimiter."},
      {[] { csv::parseLine("a", '"'); },
       "Cannot use double quotes '\"' as delimiter."},
      {[] { csv::StateMachine machine('\\'); },
       "Cannot use escape character '\\' as delimiter."},
  });
}

TEST(CsvParserTest, MachineTracksQuotes) {
  csv::StateMachine machine(',');
  EXPECT_EQ(machine.previousState(), csv::ParserState::None);
  for (char c : std::string("a,\"b")) machine.transition(c);
  EXPECT_EQ(machine.state(), csv::ParserState::InQuotes);
  machine.transition(',');
  EXPECT_EQ(machine.state(), csv::ParserState::DelimiterInQuotes);
  machine.transition('"');
  EXPECT_EQ(machine.state(), csv::ParserState::PotentialEndQuote);
  machine.transition('"');  // a doubled quote keeps the field open
  EXPECT_EQ(machine.state(), csv::ParserState::InQuotes);
  machine.setState(static_cast<csv::ParserState>(9), csv::ParserState::None);
  EXPECT_THROW(machine.transition('a'), std::logic_error);
}

std::shared_ptr<CsvDataSource> csvOver(std::vector<std::string> lines) {
  return std::make_shared<CsvDataSource>(
      std::make_shared<testing::LineSource>(std::move(lines)), ',');
}

TEST(CsvDataSourceTest, JoinsQuotedRowsAndSkipsBlankLines) {
  auto source = csvOver({"", "a,\"x", "y", "z\",b", "", "c,d", "e,f", "g,h",
                         "i,j", ""});
  EXPECT_EQ(source->nextLine(), std::optional<std::string>("a,\"x\ny\nz\",b"));
  EXPECT_EQ(csv::parseLine(*csvOver({"a,\"x", "y", "z\",b"})->nextLine(), ','),
            (Fields{"a", "x\ny\nz", "b"}));
  EXPECT_EQ(source->nextBatch(3), (std::optional<LineBatch>({"c,d", "e,f", "g,h"})));
  EXPECT_EQ(source->nextBatch(3), (std::optional<LineBatch>({"i,j"})));
  EXPECT_EQ(source->nextBatch(3), std::nullopt);
  EXPECT_EQ(csvOver({"", ""})->nextLine(), std::nullopt);
}

TEST(CsvDataSourceTest, OpenQuoteFailsOnTheCallThatReachesTheEnd) {
  auto source = csvOver({"a,b", "c,\"d", "e"});
  EXPECT_EQ(source->nextLine(), std::optional<std::string>("a,b"));
  expectMessages<std::invalid_argument>({
      {[&] { source->nextLine(); }, "Reached EOF without closing quoted column."},
      {[] { CsvDataSource(std::make_shared<testing::LineSource>(
                              std::vector<std::string>{"a"}),
                          '"')
                .nextLine(); },
       "Cannot use double quotes '\"' as delimiter."},
  });
}

}  // namespace
}  // namespace velmora::dataset
