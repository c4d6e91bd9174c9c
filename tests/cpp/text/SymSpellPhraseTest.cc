/*
 * Tests the parts of SymSpell that work on whole texts: phrase correction, segmentation of text
 * without spaces, and the loaders for word counts, bigram counts and a corpus. The loaders take a
 * term column, a count column and a separator, and fill the maps that the correction methods score
 * with. Most tests feed string streams; the byte-order mark test goes through real files. Word and
 * bigram loading treat bad counts and repeated keys differently, and the tests fix both
 * behaviours.
 */
#include <velmora/text/SymSpell.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::text {
namespace {

// Distance 2, prefix 7 and threshold 1: each word enters the dictionary on its first addEntry, and
// the null staging argument has its deletes indexed at once.
SymSpell theQuickBrown() {
  SymSpell engine(16, 2, 7, 1, 5);
  engine.addEntry("the", 10, nullptr);
  engine.addEntry("quick", 5, nullptr);
  engine.addEntry("brown", 3, nullptr);
  return engine;
}

TEST(SymSpellPhrase, LookupPhraseCases) {
  SymSpell engine = theQuickBrown();
  struct Case {
    std::string input;
    int32_t maxEditDistance;
    std::string word;
    int32_t distance;
    int64_t count;
  } cases[] = {
      {"", 2, "", 0, 1024908267229},     {"?!", 2, "", 2, 1024908267229},
      {"the", 2, "the", 0, 9},           {"the!", 2, "the", 1, 9},
      {"123", 2, "123", 0, 0},           {"qu ick", 1, "quick", 1, 4},
      {"thequick", 0, "thequick", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = engine.lookupPhrase(c.input, c.maxEditDistance);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].word, c.word);
    EXPECT_EQ(result[0].distance, c.distance);
    EXPECT_EQ(result[0].count, c.count);
  }
  // Without bigram counts a split scores 0 and never wins; with them, a
  // misspelt run of two words is split.
  EXPECT_EQ(engine.lookupPhrase("thequikc", 2)[0].word, "thequikc");
  std::istringstream bigrams("the quick 100\n");
  // Columns 0 and 1 form the key "the quick", and column 2 is its count.
  engine.loadBigramCounts(bigrams, 0, 2, ' ');
  auto split = engine.lookupPhrase("thequikc", 2);
  EXPECT_EQ(split[0].word, "the quick");
  // One inserted space plus one swap of "kc" makes 2.
  EXPECT_EQ(split[0].distance, 2);
}

TEST(SymSpellPhrase, SegmentWords) {
  SymSpell engine = theQuickBrown();
  // The arguments are an edit distance of 0 and pieces of at most 5 characters, just enough for
  // "quick". The inserted space counts as the distance of 1.
  Segmentation s = engine.segmentWords("thequick", 0, 5);
  EXPECT_EQ(s.segmentedText, "the quick");
  EXPECT_EQ(s.correctedText, "the quick");
  EXPECT_EQ(s.totalDistance, 1);
  EXPECT_NEAR(s.logProbability, -22.3224, 1e-4);
  // The score is the sum of the base-10 logarithms of the word probabilities, each a count times
  // 9.75697076484373e-13: about -11.0107 for "the" and -11.3117 for "quick".
  EXPECT_DOUBLE_EQ(s.logProbability, std::log10(10 * 9.75697076484373e-13) +
                                         std::log10(5 * 9.75697076484373e-13));

  Segmentation x = engine.segmentWords("x", 0, 5);
  EXPECT_EQ(x.segmentedText, "x");
  EXPECT_EQ(x.totalDistance, 1);
  // An unknown single letter scores like a word with count 1, as log10(9.757e-13) is about
  // -12.0107.
  EXPECT_NEAR(x.logProbability, -12.0107, 1e-4);

  Segmentation spaced = engine.segmentWords("the quick", 0, 6);
  EXPECT_EQ(spaced.correctedText, "the quick");
  EXPECT_EQ(spaced.totalDistance, 0);

  // Nothing to cut: a default result instead of a modulo by zero.
  for (const Segmentation& empty :
       {engine.segmentWords("", 2, 5), engine.segmentWords("abc", 2, 0),
        SymSpell(0, 2, 7, 1, 5).segmentWords("abc")}) {
    EXPECT_TRUE(empty.segmentedText.empty());
    EXPECT_EQ(empty.totalDistance, 0);
    EXPECT_EQ(empty.logProbability, 0.0);
  }
}

TEST(SymSpellLoaders, WordCounts) {
  SymSpell engine(16, 2, 7, 1, 5);
  // The lines for "hello" add up to 12 + 12 + 1 = 25: letters after the digits are ignored and a
  // missing count means 1. The blank line enters the empty word, and the last line needs no
  // newline.
  std::istringstream input("hello 12\nhello 12abc\nhello\n\nworld 3\nx 2 \nhi");
  EXPECT_TRUE(engine.loadWordCounts(input, 0, 1, ' '));
  EXPECT_EQ(engine.words().at("hello"), 25);
  EXPECT_EQ(engine.words().at(""), 1);
  EXPECT_EQ(engine.words().at("world"), 3);
  EXPECT_EQ(engine.words().at("x"), 2);
  EXPECT_EQ(engine.words().at("hi"), 1);
  EXPECT_EQ(engine.lookup("wrld", LookupMode::Best)[0].word, "world");

  // A column beyond the line's fields: the whole line is the word.
  SymSpell columns(16, 2, 7, 1, 5);
  std::istringstream wide("a,1,b\nc,2\n");
  columns.loadWordCounts(wide, 2, 1, ',');
  EXPECT_EQ(columns.words().at("b"), 1);
  EXPECT_EQ(columns.words().at("c,2"), 1);

  // A bad count stops the load; what was entered keeps its deletes.
  SymSpell stopped(16, 2, 7, 1, 5);
  std::istringstream bad("hello 4\nhello x\nworld 2\n");
  EXPECT_THROW(stopped.loadWordCounts(bad, 0, 1, ' '), std::invalid_argument);
  // "world" stands after the bad line and was never reached.
  EXPECT_EQ(stopped.dictionaryWordCount(), 1);
  EXPECT_EQ(stopped.lookup("helo", LookupMode::Best)[0].word, "hello");
  std::istringstream huge("w 99999999999999999999\n");
  EXPECT_THROW(stopped.loadWordCounts(huge, 0, 1, ' '), std::out_of_range);

  EXPECT_FALSE(engine.loadWordCounts("/nonexistent/words.txt", 0, 1, ' '));
}

TEST(SymSpellLoaders, BigramCounts) {
  SymSpell engine(16, 2, 7, 1, 5);
  std::istringstream input(
      "new york 120\nlos angeles 50\nnew york 7\nsan jose\n");
  EXPECT_TRUE(engine.loadBigramCounts(input, 0, 2, ' '));
  // The second "new york" line neither adds its 7 nor replaces the 120, unlike repeated words,
  // whose counts are summed.
  EXPECT_EQ(engine.bigramCounts().at("new york"), 120);
  EXPECT_EQ(engine.bigramCounts().at("san jose"), 1);
  EXPECT_EQ(engine.minBigramCount(), 1);
  // Bigrams create no delete index; that belongs to single words.
  EXPECT_EQ(engine.deletes(), nullptr);

  SymSpell many(16, 2, 7, 1, 5);
  std::istringstream bad("new york many\n");
  // Capturing must start before the load, since a bad bigram count is reported on stderr and
  // stored as 0 instead of being thrown.
  testing::internal::CaptureStderr();
  many.loadBigramCounts(bad, 0, 2, ' ');
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot convert many to integer\n");
  EXPECT_EQ(many.bigramCounts().at("new york"), 0);
  EXPECT_EQ(many.minBigramCount(), 0);

  // The second word of the key lies beyond the line: whole line, count 1.
  SymSpell shifted(16, 2, 7, 1, 5);
  std::istringstream narrow("a b 3\n");
  shifted.loadBigramCounts(narrow, 2, 1, ' ');
  EXPECT_EQ(shifted.bigramCounts().at("a b 3"), 1);
}

TEST(SymSpellLoaders, CorpusAndWords) {
  // The curly apostrophe, hyphen, brackets and underscore belong to words, while the full stop
  // separates them. Other bytes outside ASCII end a word, as "caf" shows below.
  EXPECT_EQ(SymSpell::extractWords("Don\xE2\x80\x99t stop-now [x]_y 3.5"),
            (std::vector<std::string>{"Don\xE2\x80\x99t", "stop-now", "[x]_y",
                                      "3", "5"}));
  EXPECT_EQ(SymSpell::extractWords("caf\xC3\xA9"),
            (std::vector<std::string>{"caf"}));
  EXPECT_TRUE(SymSpell::extractWords(" ,.; ").empty());

  SymSpell engine(16, 2, 7, 1, 5);
  std::istringstream empty("");
  EXPECT_FALSE(engine.buildFromCorpus(empty));
  // Even a corpus without words leaves an allocated, empty delete index behind.
  ASSERT_NE(engine.deletes(), nullptr);
  std::istringstream text("the cat, the dog.\nThe end");
  EXPECT_TRUE(engine.buildFromCorpus(text));
  EXPECT_EQ(engine.words().at("the"), 2);
  // Words keep their case, so "The" is counted apart from "the".
  EXPECT_EQ(engine.words().at("The"), 1);
  EXPECT_EQ(engine.words().at("dog"), 1);
}

// Files a spreadsheet or editor saved with a byte-order mark: the first
// word is read without it.
TEST(SymSpellLoaders, FilesSkipAByteOrderMark) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's file.
  const std::string path = std::filesystem::temp_directory_path() /
                           ("velmora_symspell_" + std::to_string(getpid()));
  auto write = [&](const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // loader opens it. Each call replaces the previous content.
    std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF" << text;
  };
  SymSpell words(16, 2, 7, 1, 5);
  write("hello 12\nworld 3\n");
  EXPECT_TRUE(words.loadWordCounts(path, 0, 1, ' '));
  EXPECT_EQ(words.words().at("hello"), 12);
  // A mark stuck to the first word would make the lookup of "hello" above throw.
  EXPECT_EQ(words.words().size(), 2u);

  SymSpell bigrams(16, 2, 7, 1, 5);
  write("new york 120\n");
  EXPECT_TRUE(bigrams.loadBigramCounts(path, 0, 2, ' '));
  EXPECT_EQ(bigrams.bigramCounts().at("new york"), 120);

  SymSpell corpus(16, 2, 7, 1, 5);
  write("the cat\n");
  EXPECT_TRUE(corpus.buildFromCorpus(path));
  EXPECT_EQ(corpus.words().at("the"), 1);
  EXPECT_EQ(corpus.words().size(), 2u);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace velmora::text
