/*
 * Checks the reading of plain text files and the random mixing of several sources into one stream.
 * The file tests write exact bytes to temporary files and compare single lines, batches and
 * repeated readings after a restart. Single lines and batches advance the same position, but
 * batches leave out blank lines. The mixing tests draw from in-memory sources that count their
 * restarts, which makes recycling visible from outside, and they recompute the draws from the
 * seed.
 */
#include <velmora/dataset/FileDataSource.h>
#include <velmora/dataset/UnifiedDataSource.h>
#include <velmora/utils/FileHelpers.h>

#include <core/MessageCases.h>
#include <support/LineSource.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::dataset {
namespace {

using tovel::testing::expectMessages;
using Lines = std::optional<LineBatch>;
using Line = std::optional<std::string>;

// Keeps the files of one test together: write records each path it creates, and TearDown removes
// them when the test is over.
class FileDataSourceTest : public ::testing::Test {
 protected:
  std::string write(const std::string& bytes) {
    // The process id separates test programs that run at the same time, and the count of files
    // written so far separates the files of one test.
    std::string path = std::filesystem::temp_directory_path() /
                       ("velmora_fds_" + std::to_string(getpid()) + "_" +
                        std::to_string(_files.size()));
    // The stream is a temporary, so the bytes are flushed and the file is closed at the end of
    // this statement, before a caller opens the path. Binary mode keeps the line endings as given.
    std::ofstream(path, std::ios::binary) << bytes;
    _files.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& f : _files) std::filesystem::remove(f);
  }

 private:
  std::vector<std::string> _files;
};

TEST_F(FileDataSourceTest, BatchesSkipEmptyLinesWhileLinesKeepThem) {
  FileDataSource source(write("a\n\nb"));
  EXPECT_EQ(source.nextBatch(10), Lines({"a", "b"}));
  EXPECT_EQ(source.nextBatch(10), std::nullopt);
  source.restart();
  EXPECT_EQ(source.nextLine(), Line("a"));
  EXPECT_EQ(source.nextLine(), Line(""));
  EXPECT_EQ(source.nextLine(), Line("b"));
  EXPECT_EQ(source.nextLine(), std::nullopt);
  // Reading by lines has used up the file for batches too, until the restart below.
  EXPECT_EQ(source.nextBatch(1), std::nullopt);
  source.restart();
  EXPECT_EQ(source.nextBatch(1), Lines({"a"}));
}

TEST_F(FileDataSourceTest, ChunksTargetZeroAndCarriageReturns) {
  FileDataSource source(write("a\nb\nc\n"));
  // A target of zero returns nothing and consumes nothing: the next batch still begins with a.
  EXPECT_EQ(source.nextBatch(0), std::nullopt);
  EXPECT_EQ(source.nextBatch(2), Lines({"a", "b"}));
  EXPECT_EQ(source.nextBatch(2), Lines({"c"}));
  EXPECT_EQ(source.nextBatch(2), std::nullopt);
  EXPECT_EQ(source.nextBatch(2), std::nullopt);

  FileDataSource crlf(write("x\r\ny\r"));
  // Only the newline ends a line here. The carriage return stays in the text, also on the last
  // line, which has no newline.
  EXPECT_EQ(crlf.nextBatch(5), Lines({"x\r", "y\r"}));

  std::string empty_lines = write("\n\n");
  // Two newlines make two empty lines and not a third one after them. A batch finds nothing to
  // return in the same file.
  EXPECT_EQ(FileDataSource(empty_lines).nextBatch(5), std::nullopt);
  FileDataSource lines(empty_lines);
  EXPECT_EQ(lines.nextLine(), Line(""));
  EXPECT_EQ(lines.nextLine(), Line(""));
  EXPECT_EQ(lines.nextLine(), std::nullopt);
  EXPECT_EQ(FileDataSource(write("")).nextLine(), std::nullopt);
  std::string path = write("z");
  EXPECT_EQ(FileDataSource(path).resourceName(), path);
}

// The file is read in blocks: lines that cross them, a line longer than one,
// carriage returns and a last line without newline come back as getline
// gives them, through a batch whose strings are reused from call to call.
TEST_F(FileDataSourceTest, LinesAcrossBlocksAsGetlineReadsThem) {
  std::string bytes;
  // The lengths run from 0 to 96 over and over, so line ends fall at shifting offsets within a
  // block across the mebibyte of text.
  for (int i = 0; bytes.size() < (size_t{1} << 20); i++) {
    bytes += std::string(static_cast<size_t>(i % 97), 'a' + i % 26);
    // The first line has length 0 and takes a CRLF ending, so it is a lone carriage return once
    // the newline is removed.
    bytes += i % 5 == 0 ? "\r\n" : "\n";
    // Lines average about 49 bytes, so roughly 150,000 bytes are written by now and the loop does
    // reach this line. The doubled newline adds an empty line right after the long one.
    if (i == 3000) {
      bytes += std::string(300000, 'L') + "\n\n";
    }
  }
  bytes += "last";
  std::string path = write(bytes);
  std::vector<std::string> all;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  // A line of a lone carriage return (the first) is blank, as an empty one.
  std::vector<std::string> non_empty;
  std::copy_if(all.begin(), all.end(), std::back_inserter(non_empty),
               [](const std::string& line) {
                 return !line.empty() && line != "\r";
               });

  FileDataSource source(path);
  std::vector<std::string> lines;
  // The second pass has to give the same lines, which shows that restart drops whatever was left
  // of the last block.
  for (int pass = 0; pass < 2; pass++) {
    lines.clear();
    while (auto line = source.nextLine()) lines.push_back(*line);
    EXPECT_EQ(lines, all);
    source.restart();
  }
  std::vector<std::string> batched;
  LineBatch batch;
  while (source.nextBatchInto(batch, 7)) {
    batched.insert(batched.end(), batch.begin(), batch.end());
    // Stopping early and starting again reads from the first line.
    if (batched.size() == 700) {
      // One hundred full batches of 7 make exactly 700, so this branch is entered. It leaves 700
      // lines collected and the next batch takes that to at least 701, so it doesn't run twice.
      EXPECT_EQ(batch.size(), 7u);
      source.restart();
      batched.clear();
      EXPECT_TRUE(source.nextBatchInto(batch, 700));
      EXPECT_EQ(batch, LineBatch(non_empty.begin(), non_empty.begin() + 700));
      batched = batch;
    }
  }
  // The call that found no more lines has also cleared the batch, so no old rows stay behind in
  // it.
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batched, non_empty);
}

// A byte-order mark at the start of the file belongs to no line, on every
// reading of the file; anywhere else, or cut short, it is data.
TEST_F(FileDataSourceTest, ByteOrderMarkAtTheStartIsSkipped) {
  const std::string mark = "\xEF\xBB\xBF";
  FileDataSource source(write(mark + "text,label\n" + mark + "x,1\n"));
  EXPECT_EQ(source.nextLine(), Line("text,label"));
  EXPECT_EQ(source.nextLine(), Line(mark + "x,1"));
  source.restart();
  EXPECT_EQ(source.nextBatch(10), Lines({"text,label", mark + "x,1"}));

  FileDataSource only(write(mark));
  // The mark alone makes no line, not even an empty one.
  EXPECT_EQ(only.nextLine(), std::nullopt);
  FileDataSource markThenEmpty(write(mark + "\nz"));
  // A newline after the mark does end a line, and that line is empty.
  EXPECT_EQ(markThenEmpty.nextLine(), Line(""));
  EXPECT_EQ(markThenEmpty.nextLine(), Line("z"));
  // The first text shares two bytes with the mark and the second shares one, so a check that stops
  // comparing early would swallow data.
  for (const std::string& text : {std::string("\xEF\xBBx\n"),
                                  std::string("\xEF\xBC\xA1\n")}) {
    FileDataSource notMark(write(text));
    EXPECT_EQ(notMark.nextLine(), Line(text.substr(0, text.size() - 1)));
  }

  // Stream readers skip it the same way, giving back a prefix that is not it.
  for (const auto& [text, rest] :
       {std::pair<std::string, std::string>{mark + "ab", "ab"},
        {"\xEF\xBB" "ab", "\xEF\xBB" "ab"},
        {"\xEF" "ab", "\xEF" "ab"},
        {"ab", "ab"},
        {"", ""},
        {mark, ""}}) {
    // Some literals in the list above are cut in two because a hex escape takes in every hex digit
    // that follows, and a and b are hex digits.
    std::istringstream input(text);
    skipByteOrderMark(input);
    // The extra parentheses keep this line from being parsed as a function declaration. The
    // iterators read the raw characters, so whitespace isn't skipped.
    std::string read((std::istreambuf_iterator<char>(input)),
                     std::istreambuf_iterator<char>());
    EXPECT_EQ(read, rest);
  }
}

TEST_F(FileDataSourceTest, UnreadableFilesRaise) {
  std::string dir = std::filesystem::temp_directory_path();
  // The missing file is refused by the constructor itself; no read is needed to notice it.
  expectMessages<std::runtime_error>({
      {[] { FileDataSource("no/such/file.txt"); },
       "Unable to open input file 'no/such/file.txt'"},
      // A directory is refused when opened, not read as an empty file.
      {[&] { FileDataSource(dir).nextBatch(3); },
       "Unable to open input file '" + dir + "': it is a directory"},
  });
}

// Returns the concrete type so that a test can keep the pointer and look at the restarts counter.
std::shared_ptr<testing::LineSource> lines(std::vector<std::string> l,
                                           std::string name) {
  return std::make_shared<testing::LineSource>(std::move(l), std::move(name));
}

TEST(UnifiedDataSourceTest, MixesRecyclesAndEndsOnTheStopSource) {
  auto a = lines({"a1", "a2"}, "a");
  auto b = lines({"b1"}, "b");
  // The weights needn't sum to 1: here a is drawn one time in four and b three times in four.
  // Source 0 is the stop source, so the mix ends when a has run out, while b starts over when it
  // does.
  UnifiedDataSource mixed({a, b}, {1.0, 3.0}, 0, 7);
  // Each name is followed by a space, including the last.
  EXPECT_EQ(mixed.resourceName(), "a b ");

  // The twin gets sources of its own, since with shared ones each mix would take lines from the
  // other.
  UnifiedDataSource twin({lines({"a1", "a2"}, "a"), lines({"b1"}, "b")},
                         {1.0, 3.0}, 0, 7);
  std::vector<std::string> seen;
  while (auto line = mixed.nextLine()) {
    seen.push_back(*line);
    EXPECT_EQ(twin.nextLine(), line);  // a seed repeats the mix
    // Bounds the loop, so a mix that fails to end stops the test instead of hanging it.
    ASSERT_LT(seen.size(), 1000u);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "a1"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "a2"), 1);
  EXPECT_GE(b->restarts, 1u);  // b is recycled
  EXPECT_EQ(a->restarts, 0u);
  // Restarting the mix restarts its sources, and this is the first restart that a sees.
  mixed.restart();
  EXPECT_EQ(a->restarts, 1u);

  // A lone source is drawn every time whatever its weight, so its lines come in order.
  UnifiedDataSource single({lines({"x", "y"}, "x")}, {0.5}, 0);
  EXPECT_EQ(single.nextBatch(5), Lines({"x", "y"}));
}

TEST(UnifiedDataSourceTest, DrawsTwoOutputsPerIndex) {
  // The sources can be empty because drawing an index reads no line.
  UnifiedDataSource mixed({lines({}, "a"), lines({}, "b"), lines({}, "c")},
                          {1.0, 1.0, 2.0}, 2, 99);
  Mt19937 gen(99);
  for (int i = 0; i < 200; i++) {
    // The two outputs are taken in separate statements because their order matters: the first is
    // the low half of the number and the second the high half.
    double a = gen();
    double b = gen();
    // Joins the two 32-bit outputs into one 64-bit value and divides by 2 to the power of 64,
    // which scales it to the range from 0 to 1.
    double u = (a + b * 4294967296.0) / 18446744073709551616.0;
    // Weights 1, 1 and 2 add up to 4, so the running sums lie at 0.25, 0.5 and 1. A value exactly
    // on a bound belongs to the next source.
    uint32_t expected = u < 0.25 ? 0 : (u < 0.5 ? 1 : 2);
    EXPECT_EQ(mixed.drawIndex(), expected);
  }
}

TEST(UnifiedDataSourceTest, RefusesMixesThatCannotWork) {
  auto x = lines({"x"}, "x");
  expectMessages<std::invalid_argument>({
      {[&] {
         UnifiedDataSource({x}, {1.0, 2.0}, 0);
       },
       "Mismatch in counts: data sources and probabilities."},
      {[&] { UnifiedDataSource({}, {}, 0); },
       "UnifiedDataSource needs at least one data source."},
      {[&] {
         UnifiedDataSource({x, x}, {1.0, -1.0}, 0);
       },
       "UnifiedDataSource probabilities must be finite and non-negative."},
      {[&] { UnifiedDataSource({x}, {NAN}, 0); },
       "UnifiedDataSource probabilities must be finite and non-negative."},
      {[&] {
         // Each weight is allowed by itself, but with a sum of zero there is nothing to draw from.
         UnifiedDataSource({x, x}, {0.0, 0.0}, 0);
       },
       "UnifiedDataSource probabilities must have a positive finite sum."},
      {[&] {
         // Ids count from 0, so 2 is the first one out of range for two sources.
         UnifiedDataSource({x, x}, {1.0, 1.0}, 2);
       },
       "stop_data_source_id 2 does not name one of the 2 data sources."},
      {[&] {
         UnifiedDataSource({x, x}, {1.0, 0.0}, 1);
       },
       "The stop data source must have a positive probability, otherwise the "
       "data would never end."},
  });
}

}  // namespace
}  // namespace velmora::dataset
