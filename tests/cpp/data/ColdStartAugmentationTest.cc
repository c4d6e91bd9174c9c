/*
 * Checks two augmentations that turn a document's short strong text and longer weak text into
 * several training phrases, repeating the document's other columns for each phrase. The tests
 * cover the phrases themselves, the refused settings, the helper functions for sampling and
 * merging, the binary form of one config, and the row number reported when a later pipeline step
 * refuses a row. Rows are processed with OpenMP, so tests that depend on row order or thread count
 * set the number of threads first.
 */
#include "TransformationTestUtils.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/ColdStartTextAugmentation.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/StringCast.h>
#include <velmora/data/transformations/VariableLengthColdStart.h>
#include <velmora/utils/Exceptions.h>

#include <core/MessageCases.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora::data {
namespace {

using testing::strings;
using tovel::testing::expectMessages;

// Clearing the length limits and the strong word sampling leaves cuts at punctuation and chunks of
// two words, which lets the tests list exact phrases.
TextAugmentationConfig chunksOnly() {
  TextAugmentationConfig config;
  config.weak_min_len = std::nullopt;
  config.weak_max_len = std::nullopt;
  config.weak_chunk_len = 2;
  config.strong_sample_num_words = std::nullopt;
  return config;
}

TEST(ColdStartTextAugmentationTest, CutsWeakTextAtPunctuationAndIntoChunks) {
  ColdStartTextAugmentation augmentation({"title"}, {"body"}, "phrase",
                                         chunksOnly(), 5);
  ColumnMap docs({{"title", StringColumn::make({"Title", "", "x"})},
                  {"body", StringColumn::make({"one two three. four", "", ""})},
                  {"label", StringColumn::make({"7", "8", "9"})}});
  // Row groups may come out in a different order with several threads, and the lists below are
  // compared in order. The setting stays in force after the test ends.
  omp_set_num_threads(1);
  auto out = augmentation.applyStateless(docs);
  // Punctuation cuts the first body into "one two three" and "four", and chunks of two words add
  // "one two" and "three four". The second document has no text and gives no row, while the third
  // gives its title alone.
  EXPECT_EQ(strings(out, "phrase"),
            (std::vector<std::string>{"Title one two ", "Title one two three ",
                                      "Title three four ", "Title four ",
                                      "x "}));
  // Label 7 is repeated for its four phrases, and 8 disappears with the document that produced
  // none.
  EXPECT_EQ(strings(out, "label"),
            (std::vector<std::string>{"7", "7", "7", "7", "9"}));
  EXPECT_FALSE(out.containsColumn("title"));
  EXPECT_FALSE(out.containsColumn("strong_text"));

  // A trailing full stop changes nothing; runs of them add empty pieces.
  EXPECT_EQ(augmentation.augmentSingleRow("Title", "one two three.. four.", 0),
            augmentation.augmentSingleRow("Title", "one two three. four", 0));

  // With no documents the columns still change as usual: the phrase column is added and the text
  // columns are removed, so later steps find the same layout.
  auto none = augmentation.applyStateless(
      ColumnMap({{"title", StringColumn::make({})},
                 {"body", StringColumn::make({})},
                 {"label", StringColumn::make({})}}));
  EXPECT_EQ(none.numRows(), 0u);
  EXPECT_TRUE(none.containsColumn("phrase"));
  EXPECT_FALSE(none.containsColumn("body"));

  // A body of nothing but full stops gives one empty phrase, unlike the empty body above, which
  // gave no row.
  EXPECT_EQ(augmentation.augmentMapInput({{"title", ""}, {"body", "..."}}),
            (std::vector<std::string>{""}));
  expectMessages<std::invalid_argument>({
      {[&] { augmentation.augmentMapInput({{"body", "b"}}); },
       "Strong column not found in the provided document."},
      {[&] { augmentation.augmentMapInput({{"title", "t"}}); },
       "Weak column not found in the provided document."},
      {[&] { augmentation.toArchive(); },
       "Cannot convert cold start transformation to archive."},
  });
  // These documents carry only the two text columns. The same call succeeds above where a label
  // column comes along.
  expectMessages<std::invalid_argument>({
      {[&] {
         augmentation.applyStateless(
             ColumnMap({{"title", StringColumn::make({"a"})},
                        {"body", StringColumn::make({"b"})}}));
       },
       "Cannot insert a Column with a different number of rows into a "
       "ColumnMap."},
  });
}

TEST(ColdStartTextAugmentationTest, SettingsAreChecked) {
  auto make = [](auto change) {
    // Returns a callable instead of constructing at once, so the constructor's exception is raised
    // inside expectMessages.
    return [change] {
      TextAugmentationConfig config;
      change(config);
      ColdStartTextAugmentation({"s"}, {"w"}, "o", config, 1);
    };
  };
  using C = TextAugmentationConfig;
  // Each case alters the default config, so some rely on default values: a weak_max_len of 5 is
  // refused because the default weak_min_len is larger, and a strong_max_len of 3 because
  // strong_sample_num_words is not below it.
  expectMessages<std::invalid_argument>({
      {make([](C& c) { c.weak_chunk_len = 0; }),
       "Invalid length parameter: weak_chunk_len must be greater than 0."},
      {make([](C& c) { c.weak_sample_reps = 0; }),
       "Invalid parameter: weak_sample_reps must be greater than 0."},
      {make([](C& c) { c.weak_sample_reps = 1001; }),
       "Invalid parameter: weak_sample_reps should be smaller than 1000"},
      {make([](C& c) { c.weak_max_len = 5; }),
       "Invalid length parameter: weak_min_len must not be greater than "
       "weak_max_len."},
      {make([](C& c) { c.strong_max_len = 3; }),
       "Invalid parameter: strong_sample_num_words must be less than "
       "strong_max_len."},
      {make([](C& c) {
         // The sample size has to be cleared too, since the default config sets one and the ratio
         // alone would pass this check.
         c.strong_to_weak_ratio = 2;
         c.strong_sample_num_words = std::nullopt;
       }),
       "Invalid parameter: strong_to_weak_ratio requires "
       "strong_sample_num_words."},
  });
  // The upper bound is inclusive: 1000 must construct without throwing, and 1001 is refused above.
  make([](C& c) { c.weak_sample_reps = 1000; })();

  Mt19937 generator(1);
  expectMessages<std::invalid_argument>({
      {[&] { cold_start::sampleWordSubsets({{"a", "b"}}, 1, 0, generator); },
       "Invalid number of sampling repetitions: must be greater than 0."},
  });
}

TEST(ColdStartTextAugmentationTest, MergesAndSubsetsKeepWordOrder) {
  Mt19937 generator(3);
  cold_start::Phrase strong{"s0", "s1", "s2", "s3", "s4"};
  auto subsets = cold_start::sampleWordSubsets({strong, {"x"}}, 2, 4, generator);
  // The five-word phrase gives four samples of two words. The phrase "x" is shorter than the
  // sample size, so it is returned once and whole, making five.
  ASSERT_EQ(subsets.size(), 5u);
  for (size_t i = 0; i < 4; i++) {
    ASSERT_EQ(subsets[i].size(), 2u);
    // The strict comparison also rules out the same word being drawn twice.
    EXPECT_LT(subsets[i][0], subsets[i][1]);  // names sort as positions do
  }
  EXPECT_EQ(subsets[4], (cold_start::Phrase{"x"}));

  cold_start::Phrases weak{{"w0"}, {"w1"}};
  // appendingMerge leaves the weak phrases as they are and adds the strong words as separate
  // phrases, two copies here. prefixMerge instead puts the strong words in front of each weak
  // phrase, and returns them alone when there is no weak phrase.
  auto appended = cold_start::appendingMerge(weak, {"a", "b"}, 3, 2, generator);
  EXPECT_EQ(appended, (cold_start::Phrases{{"w0"}, {"w1"}, {"a", "b"}, {"a", "b"}}));
  auto prefixed = cold_start::prefixMerge(weak, {"a"}, std::nullopt, generator);
  EXPECT_EQ(prefixed, (cold_start::Phrases{{"a", "w0"}, {"a", "w1"}}));
  EXPECT_EQ(cold_start::prefixMerge({}, {"a"}, 1, generator),
            (cold_start::Phrases{{"a"}}));
}

// Each label's phrases, whatever order the row groups came in.
std::map<std::string, std::vector<std::string>> byLabel(const ColumnMap& out) {
  // Grouping removes the order between documents but keeps the order of phrases within a label, so
  // a reordering inside one document still fails the comparison.
  std::map<std::string, std::vector<std::string>> groups;
  auto labels = strings(out, "label");
  auto phrases = strings(out, "phrase");
  for (size_t i = 0; i < labels.size(); i++) {
    groups[labels[i]].push_back(phrases[i]);
  }
  return groups;
}

TEST(ColdStartTextAugmentationTest, RowsGiveTheSamePhrasesOnAnyThreadCount) {
  std::vector<std::string> titles, bodies, labels;
  for (int i = 0; i < 200; i++) {
    titles.push_back("title words number " + std::to_string(i) + " of many");
    std::string body;
    // Bodies run from 30 to 69 words, with a full stop after every ninth word, so documents differ
    // in how many phrases they can give.
    for (int w = 0; w < 30 + i % 40; w++) {
      body += "word" + std::to_string((w * 7 + i) % 23) + (w % 9 == 8 ? ". " : " ");
    }
    bodies.push_back(body);
    labels.push_back(std::to_string(i));
  }
  ColumnMap docs({{"title", StringColumn::make(std::vector<std::string>(titles))},
                  {"body", StringColumn::make(std::vector<std::string>(bodies))},
                  {"label", StringColumn::make(std::vector<std::string>(labels))}});
  // Nonzero probabilities switch on the random word edits, so the comparison also covers those
  // random draws.
  VariableLengthConfig noisy(2, 6, 3, 2, 8, 3, true, true, 2, std::nullopt,
                             0.3f, 0.2f, 0.1f, 0.2f, 1, 1, 1, 1);
  std::vector<TransformationPtr> augmentations{
      std::make_shared<ColdStartTextAugmentation>(
          std::vector<std::string>{"title"}, std::vector<std::string>{"body"},
          "phrase", TextAugmentationConfig{}, 11),
      std::make_shared<VariableLengthColdStart>(
          std::vector<std::string>{"title"}, std::vector<std::string>{"body"},
          "phrase", noisy, 11)};
  for (const auto& augmentation : augmentations) {
    omp_set_num_threads(1);
    auto serial = byLabel(augmentation->applyStateless(docs));
    omp_set_num_threads(4);
    // The same object is applied twice, so equal results also need the random draws to be
    // independent of earlier calls, not just of which thread handles a row.
    auto parallel = byLabel(augmentation->applyStateless(docs));
    // One group for each of the 200 labels shows that every document gave at least one phrase.
    EXPECT_EQ(serial.size(), 200u);
    EXPECT_EQ(serial, parallel);
  }
}

TEST(VariableLengthColdStartTest, StopWordsAndNoiseFreePhrases) {
  EXPECT_EQ(stopWords().size(), 209u);
  // A set of the same size as the list shows that no stop word is listed twice.
  EXPECT_EQ(std::unordered_set<std::string>(stopWords().begin(),
                                            stopWords().end())
                .size(),
            209u);
  EXPECT_EQ(stopWords().front(), "a");
  EXPECT_EQ(stopWords().back(), "would");
  EXPECT_TRUE(isStopWord("don't"));
  EXPECT_FALSE(isStopWord("The"));

  VariableLengthColdStart defaults({"s"}, {"w"}, "o", VariableLengthConfig(), 4);
  // Three words fall short of the default covering_min_length of 5, so each cut is the whole body
  // and all nine phrases are equal.
  auto texts = defaults.augmentSingleRow("Red", "one two three", 0);
  ASSERT_EQ(texts.size(), 9u);
  for (size_t i = 0; i < 8; i++) EXPECT_EQ(texts[i], "Red one two three");
  EXPECT_EQ(texts[8], "Red one two three");
  EXPECT_EQ(defaults.augmentSingleRow("big red ball", "", 0),
            (std::vector<std::string>{"big red ball"}));

  VariableLengthConfig drop_stop(5, 40, std::nullopt, 5, std::nullopt, 0, false,
                                 true, 3, std::nullopt, 1.0f);
  VariableLengthColdStart dropping({"s"}, {"w"}, "o", drop_stop, 4);
  // A removal probability of 1.0 makes the result certain. "and", "the" and "don't" go, while
  // "The" stays because matching is case-sensitive.
  EXPECT_EQ(dropping.augmentSingleRow("", "The cat and the dog don't", 0),
            (std::vector<std::string>{"The cat dog "}));

  VariableLengthConfig few(1, 1, 0, 5, std::nullopt, 0);
  // With max_covering_phrases at 0 and these other settings, the result is an empty list even
  // though the body has words.
  EXPECT_TRUE(VariableLengthColdStart({"s"}, {"w"}, "o", few, 4)
                  .augmentSingleRow("", "a b c", 0)
                  .empty());
}

TEST(VariableLengthColdStartTest, ByteFormAndChecks) {
  std::stringstream bytes;
  ar::writeBinary(bytes, VariableLengthConfig());
  std::string expected;
  // Appends the value's bytes as they lie in memory, so the expected string follows the byte order
  // of the machine running the test.
  auto u64 = [&](uint64_t v) { expected.append(reinterpret_cast<char*>(&v), 8); };
  auto u32 = [&](uint32_t v) { expected.append(reinterpret_cast<char*>(&v), 4); };
  u64(5), u64(40), expected += '\x01', u64(5), expected += '\x01', u32(7);
  expected += '\x01', expected += '\x01', u32(3), expected += '\x01';
  expected += std::string(48, '\0');
  EXPECT_EQ(bytes.str(), expected);
  // The pieces add up as 8+8+1+8+1+4 on the first line, 1+1+4+1 on the second and 48 zeros, which
  // makes 85.
  EXPECT_EQ(expected.size(), 85u);

  VariableLengthConfig full(2, 9, 4, 3, 7, 2, false, false, 1, 6, 0.5f, 0.25f,
                            0.0f, 1.0f, 1, 2, 3, 4);
  std::stringstream full_bytes;
  ar::writeBinary(full_bytes, full);
  EXPECT_EQ(full_bytes.str().size(), 101u);
  auto back = ar::readBinary(full_bytes, std::make_shared<VariableLengthConfig>());
  // The values read back differ from the defaults, so a field skipped while reading would show.
  EXPECT_EQ(back->max_covering_phrases, 4u);
  EXPECT_EQ(back->slice_max_length, 7u);
  EXPECT_EQ(back->strong_to_weak_ratio, 6u);
  EXPECT_EQ(back->stopword_insertion_probability, 0.25f);
  EXPECT_EQ(back->adjacent_key_count, 4u);
  EXPECT_FALSE(back->include_full_text);

  // Dropping just the final byte has to be enough to make reading fail.
  std::istringstream short_bytes(expected.substr(0, 84));
  EXPECT_THROW(ar::readBinary(short_bytes, std::make_shared<VariableLengthConfig>()),
               std::runtime_error);
  std::string zero = expected;
  // The config begins with covering_min_length, whose value 5 sits in the first byte on a
  // little-endian machine. Clearing it gives 0 and shows that reading applies the constructor's
  // checks.
  zero[0] = '\0';
  std::istringstream zero_bytes(zero);
  expectMessages<std::invalid_argument>({
      {[&] { ar::readBinary(zero_bytes, std::make_shared<VariableLengthConfig>()); },
       "Invalid parameter: covering_min_length must be greater than 0."},
      {[] { VariableLengthConfig(5, 40, std::nullopt, 5, 0); },
       "Invalid parameter: slice_max_length must be greater than 0."},
      {[] {
         VariableLengthConfig(5, 40, std::nullopt, 5, std::nullopt, 7, true,
                              true, 3, std::nullopt, 0, 0, 1.5f);
       },
       "Invalid parameter: word_removal_probability must be between 0 and "
       "1.0."},
      {[] { VariableLengthConfig(6, 5); },
       "covering_min_length must be <= covering_max_length."},
      {[] { VariableLengthConfig(5, 40, std::nullopt, 5, 4); },
       "slice_min_length must be <= slice_max_length."},
  });
}

// A step after the augmentation refuses one of the rows it made: the
// pipeline names the document's row, however the pipelines nest and at any
// thread count.
TEST(ColdStartTextAugmentationTest, ARefusalAfterItNamesTheDocumentsRow) {
  auto augmentation = std::make_shared<ColdStartTextAugmentation>(
      std::vector<std::string>{"title"}, std::vector<std::string>{"body"},
      "phrase", chunksOnly(), 5);
  auto labels = std::make_shared<CastToValue<uint32_t>>("label", "label", 10);
  ColumnMap docs(
      {{"title", StringColumn::make({"a", "b", "c"})},
       {"body", StringColumn::make({"one two three. four", "five six", "x"})},
       {"label", StringColumn::make({"1", "2", "7abc"})}});
  // The first document alone gives four phrases, so the refused label "7abc" sits at row 4 or
  // later among the rows made. Reporting row 2 requires mapping back to the input, including when
  // the augmentation and the cast are in separate inner pipelines.
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    for (const auto& pipeline :
         {Pipeline::make({augmentation, labels}),
          Pipeline::make({Pipeline::make({augmentation}),
                          Pipeline::make({labels})})}) {
      try {
        pipeline->applyStateless(docs);
        ADD_FAILURE() << "no refusal";
      } catch (const exceptions::RowRefusal& e) {
        EXPECT_EQ(e.row(), 2u);
      }
    }
  }
  // Rows read as they are keep their own numbers.
  try {
    Pipeline::make({labels})->applyStateless(docs);
    ADD_FAILURE() << "no refusal";
  } catch (const exceptions::RowRefusal& e) {
    EXPECT_EQ(e.row(), 2u);
    EXPECT_FALSE(e.isReadRow());
  }
}

}  // namespace
}  // namespace velmora::data
