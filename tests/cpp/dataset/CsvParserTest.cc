/*
 * Checks how one delimited row is split into fields, how physical lines are joined into rows when
 * a quoted field spans them, and how a row is tied back to the line it begins on. Splitting is
 * tested with a fixed table, by stepping the state machine by hand, and against a slow reference
 * splitter fed random lines. The row tests read in-memory lines or temporary files and compare
 * rows, batches and line numbers. A source keeps its position between calls, so the order of the
 * reads in a test decides what each one should see.
 */
#include <velmora/dataset/CsvDataSource.h>
#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/dataset/HeldLines.h>

#include <velmora/utils/Random.h>

#include <core/MessageCases.h>
#include <support/LineSource.h>
#include <support/RandomText.h>
#include <support/TempFiles.h>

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
  // One line ending is dropped from the end of a row, so aNN keeps its first newline. Quotes are
  // removed only from a field they enclose completely, and doubled quotes inside it stay doubled.
  // In Qa,bQc,d text follows the closing quote, so the quotes become plain characters and the row
  // is split at the comma between them after all.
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
  // A failure prints the coded form of the line, in which quotes and line endings stay readable.
  for (const auto& c : cases) {
    Fields expected;
    for (const auto& f : c.fields) expected.push_back(spell(f));
    EXPECT_EQ(csv::parseLine(spell(c.line), ','), expected) << c.line;
  }
  // With another delimiter in force, the pipe is ordinary text.
  EXPECT_EQ(csv::parseLine("a\tb|c", '\t'), (Fields{"a", "b|c"}));
  EXPECT_EQ(csv::parseLine("a;b", ';'), (Fields{"a", "b"}));
}

TEST(CsvParserTest, RefusesNewlinesAndDelimiters) {
  // The newline is refused because more text follows it; the table above accepts one that ends the
  // row. The last case shows that the machine's constructor already checks the delimiter, before a
  // character is fed.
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
  // The quote comes right after a delimiter, so it opens a quoted field instead of being plain
  // text.
  for (char c : std::string("a,\"b")) machine.transition(c);
  EXPECT_EQ(machine.state(), csv::ParserState::InQuotes);
  // The machine reports a comma inside quotes as a state of its own, because a caller may have to
  // come back and split there if the quotes turn out not to enclose the field.
  machine.transition(',');
  EXPECT_EQ(machine.state(), csv::ParserState::DelimiterInQuotes);
  // One quote can't settle whether the field ends: that depends on the next character.
  machine.transition('"');
  EXPECT_EQ(machine.state(), csv::ParserState::PotentialEndQuote);
  machine.transition('"');  // a doubled quote keeps the field open
  EXPECT_EQ(machine.state(), csv::ParserState::InQuotes);
  // No transition is defined from this value, so the machine has to throw instead of choosing a
  // state.
  machine.setState(static_cast<csv::ParserState>(9), csv::ParserState::None);
  EXPECT_THROW(machine.transition('a'), std::logic_error);
}

// The splitting rules read literally, byte by byte through the machine, as
// the reference for the parser's faster scan of unquoted fields.
Fields referenceSplit(std::string line, char delimiter) {
  // CRLF is tested first, since otherwise the second branch would take off just the newline and
  // leave the carriage return in the last field. One ending at most is removed.
  size_t n = line.size();
  if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
    line.resize(n - 2);
  } else if (n >= 1 && (line[n - 1] == '\n' || line[n - 1] == '\r')) {
    line.resize(n - 1);
  }
  using S = csv::ParserState;
  Fields fields;
  csv::StateMachine machine(delimiter);
  // The current field begins at start. The position of the first delimiter inside its open quotes
  // is kept in first, which has a meaning only while flag is set.
  size_t start = 0, first = 0, i = 0;
  bool flag = false;
  while (i < line.size()) {
    machine.transition(line[i]);
    S s = machine.state(), p = machine.previousState();
    bool last = i + 1 == line.size();
    // A newline left at the very end after the trimming above is kept as text.
    if (s == S::NewLine && !last) throw std::invalid_argument("newline");
    bool fall_back = false;
    // Later quoted delimiters don't move first, because a fall back must split at the earliest
    // one. If the delimiter is also the last character, the quote can't close any more and the
    // split is due at once.
    if (s == S::DelimiterInQuotes) {
      if (!flag) first = i;
      flag = true;
      fall_back = last;
    } else if (flag) {
      // The remembered delimiter was a real one if the row ends with the quote still open, or if
      // ordinary text follows the closing quote.
      fall_back = (last && (s == S::InQuotes || s == S::EscapeInQuotes)) ||
                  (s == S::Unquoted && p == S::PotentialEndQuote);
    }
    if (fall_back) {
      // The machine is put in the state it would have just after an unquoted delimiter, and the
      // scan resumes behind first. For "a,b"c,d the c at 5 triggers this with first at 2: the
      // field "a is pushed and reading restarts at 3, which then yields b"c and d. Since start
      // moves forward each time, the loop ends.
      machine.setState(S::Delimiter, S::Unquoted);
      fields.push_back(line.substr(start, first - start));
      start = first + 1;
      flag = false;
      i = start;
      continue;
    }
    if (s == S::Delimiter) {
      // A closing quote right before the delimiter means that both quotes are cut off. For "abc",c
      // the delimiter is at 5 and start is 0, so three characters are taken from position 1.
      fields.push_back(p == S::PotentialEndQuote
                           ? line.substr(start + 1, i - start - 2)
                           : line.substr(start, i - start));
      start = i + 1;
      flag = false;
    }
    i++;
  }
  // The last field has no delimiter behind it and is pushed here. An empty row or a trailing
  // delimiter therefore still adds an empty field, as substr at the line's size gives an empty
  // string.
  fields.push_back(machine.state() == S::PotentialEndQuote
                       ? line.substr(start + 1, line.size() - start - 2)
                       : line.substr(start));
  return fields;
}

TEST(CsvParserTest, AgreesWithTheRulesOnRandomLines) {
  const std::string alphabet = "ab,,\"\"\\\n\r ";
  // The fixed seed makes a failing line come up again on the next run.
  Mt19937 gen(3);
  for (int round = 0; round < 20000; round++) {
    std::string line = testing::randomText(gen, alphabet, 14);
    Fields expected;
    bool refused = false;
    try {
      expected = referenceSplit(line, ',');
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    // Refusals are compared as well as fields, so a parser that accepts too much fails here too.
    if (refused) {
      EXPECT_THROW(csv::parseLine(line, ','), std::invalid_argument) << line;
    } else {
      ASSERT_EQ(csv::parseLine(line, ','), expected) << line;
    }
  }
}

// No name is passed to the line source, and errors then speak of the file 'lines'.
std::shared_ptr<CsvDataSource> csvOver(std::vector<std::string> lines) {
  return std::make_shared<CsvDataSource>(
      std::make_shared<testing::LineSource>(std::move(lines)), ',');
}

TEST(CsvDataSourceTest, JoinsQuotedRowsAndSkipsBlankLines) {
  auto source =
      csvOver({"", "a,\"x", "y", "z\",b", "", "c,d", "e,f", "g,h", "i,j", ""});
  // The leading blank line is skipped, and the three physical lines of the quoted row are joined
  // with the newlines that separated them.
  EXPECT_EQ(source->nextLine(), std::optional<std::string>("a,\"x\ny\nz\",b"));
  EXPECT_EQ(csv::parseLine(*csvOver({"a,\"x", "y", "z\",b"})->nextLine(), ','),
            (Fields{"a", "x\ny\nz", "b"}));
  // The batch goes on after the row read above. The blank line before c,d doesn't count towards
  // the three rows asked for.
  EXPECT_EQ(source->nextBatch(3),
            (std::optional<LineBatch>({"c,d", "e,f", "g,h"})));
  EXPECT_EQ(source->nextBatch(3), (std::optional<LineBatch>({"i,j"})));
  EXPECT_EQ(source->nextBatch(3), std::nullopt);
  // Input made of blank lines has no rows, so the first call already reports the end.
  EXPECT_EQ(csvOver({"", ""})->nextLine(), std::nullopt);
}

TEST(CsvDataSourceTest, KeptBatchesTakeRowsOfAnyLength) {
  // The blank line inside the open quote is data and shows up as two newlines in a row, while the
  // one after c,3 lies between rows and is dropped.
  auto source = csvOver({"a long first row,1", "b,\"x", "", "y\",2", "c,3",
                         "", "d,\"4\""});
  LineBatch batch;
  EXPECT_TRUE(source->nextBatchInto(batch, 2));
  EXPECT_EQ(batch, (LineBatch{"a long first row,1", "b,\"x\n\ny\",2"}));
  // The same batch is passed again, so its long strings must be replaced completely by the shorter
  // rows.
  EXPECT_TRUE(source->nextBatchInto(batch, 2));
  EXPECT_EQ(batch, (LineBatch{"c,3", "d,\"4\""}));
  EXPECT_FALSE(source->nextBatchInto(batch, 2));
  EXPECT_TRUE(batch.empty());
}

TEST(CsvDataSourceTest, OpenQuoteFailsOnTheCallThatReachesTheEnd) {
  auto source = csvOver({"a,b", "c,\"d", "e"});
  EXPECT_EQ(source->nextLine(), std::optional<std::string>("a,b"));
  expectMessages<std::invalid_argument>({
      {[&] { source->nextLine(); },
       "Reached EOF without closing quoted column. In file 'lines', line 2."},
      {[] {
         CsvDataSource(std::make_shared<testing::LineSource>(
                           std::vector<std::string>{"a"}),
                       '"')
             .nextLine();
       },
       "Cannot use double quotes '\"' as delimiter."},
  });
}


class CsvLineTest : public testing::TempFiles {};

// Records are found at the physical line they begin on: the header and the
// blank lines count, a quoted record spanning lines is at its first line, and
// neither a byte-order mark nor CRLF endings shift the count: a CRLF blank
// line (a lone carriage return) is skipped and counted as an empty one.
TEST_F(CsvLineTest, RecordsKnowTheLineTheyBeginOn) {
  // The text in gap goes between records, and lines holds the expected first line of each of the
  // four records after the header.
  struct Case {
    std::string end, gap;
    std::vector<size_t> lines;
  };
  for (const std::string& bom : {std::string(), std::string("\xEF\xBB\xBF")}) {
    for (const Case& c : {Case{"\n", "\n", {3, 4, 9, 10}},
                          Case{"\r\n", "", {2, 3, 6, 7}},
                          Case{"\r\n", "\r\n", {3, 4, 9, 10}}}) {
      const std::string& end = c.end;
      std::string text = bom + "id,text" + end + c.gap + "1,a" + end +
                         "2,\"x" + end + end + "y\"" + end + c.gap + c.gap +
                         "3,b" + end + "4,c";
      CsvDataSource source(std::make_shared<FileDataSource>(write("l.csv", text)),
                           ',');
      ASSERT_TRUE(source.nextLine());  // the header
      EXPECT_EQ(source.lastLineNumber(), 1u);
      LineBatch batch;
      ASSERT_TRUE(source.nextBatchInto(batch, 2));
      EXPECT_EQ(batch.size(), 2u);
      EXPECT_EQ(source.batchRowLine(0), c.lines[0]);
      EXPECT_EQ(source.batchRowLine(1), c.lines[1]);
      ASSERT_TRUE(source.nextBatchInto(batch, 5));
      EXPECT_EQ(batch.size(), 2u);
      EXPECT_EQ(source.batchRowLine(0), c.lines[2]);
      EXPECT_EQ(source.batchRowLine(1), c.lines[3]);
      EXPECT_EQ(source.batchRowLine(2), 0u);  // no such row
      // Counting starts again with the file.
      source.restart();
      // The header must be read again, or it would become row 0 of the batch.
      source.nextLine();
      ASSERT_TRUE(source.nextBatchInto(batch, 1));
      EXPECT_EQ(source.batchRowLine(0), c.lines[0]);
    }
  }
}

TEST_F(CsvLineTest, AnOpenQuoteNamesTheLineItBeginsOn) {
  std::string path = write("open.csv", "a,b\n\nc,\"d\ne\n");
  CsvDataSource source(std::make_shared<FileDataSource>(path), ',');
  source.nextLine();
  expectMessages<std::invalid_argument>(
      {{[&] { source.nextLine(); },
        "Reached EOF without closing quoted column. In file '" + path +
            "', line 3."}});
}

// Plain lines count the blank ones they skip.
TEST_F(CsvLineTest, FileLinesOfABatchCountSkippedBlankLines) {
  FileDataSource source(write("plain.txt", "\na\n\n\nb\nc"));
  LineBatch batch;
  ASSERT_TRUE(source.nextBatchInto(batch, 10));
  EXPECT_EQ(batch, (LineBatch{"a", "b", "c"}));
  EXPECT_EQ(source.batchRowLine(0), 2u);
  EXPECT_EQ(source.batchRowLine(1), 5u);
  EXPECT_EQ(source.batchRowLine(2), 6u);
  EXPECT_EQ(source.lastLineNumber(), 6u);
}

// Lines held from a source that cannot rewind keep the lines it counted.
TEST_F(CsvLineTest, HeldLinesKeepTheLinesTheSourceCounted) {
  // The third argument gives one number per held line. The header is taken first, and the lone
  // carriage return numbered 4 is skipped as blank, so b still reports 5.
  HeldLines held({"h", "", "a", "\r", "b"}, "pipe", {1, 2, 3, 4, 5});
  held.nextLine();
  LineBatch batch;
  ASSERT_TRUE(held.nextBatchInto(batch, 10));
  EXPECT_EQ(batch, (LineBatch{"a", "b"}));
  EXPECT_EQ(held.batchRowLine(0), 3u);
  EXPECT_EQ(held.batchRowLine(1), 5u);
  // Without numbers the line is unknown, which is reported as 0.
  HeldLines uncounted({"a"}, "pipe");
  ASSERT_TRUE(uncounted.nextBatchInto(batch, 10));
  EXPECT_EQ(uncounted.batchRowLine(0), 0u);
}

}  // namespace
}  // namespace velmora::dataset
