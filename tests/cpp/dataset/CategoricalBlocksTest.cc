/*
 * Runs categorical blocks mostly one at a time over two-column rows and compares the exact pairs
 * of index and value they write, their explanations and their error texts. Several tests depend on
 * the order of their steps: a lookup block adds unknown names to its vocabulary as it encodes, and
 * the MACH test swaps the index under a living block.
 */
#include <velmora/dataset/TabularFeaturizer.h>
#include <velmora/dataset/ThreadSafeVocabulary.h>
#include <velmora/dataset/blocks/CategoricalBlock.h>
#include <velmora/dataset/blocks/MachBlock.h>
#include <velmora/dataset/blocks/MetadataCategoricalBlock.h>
#include <velmora/dataset/blocks/RegressionCategoricalBlock.h>
#include <velmora/dataset/blocks/StringLookupCategoricalBlock.h>
#include <velmora/utils/Exceptions.h>

#include <core/MessageCases.h>
#include <dataset/BlockRows.h>
#include <support/ErrorText.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <string>
#include <vector>

namespace velmora::dataset {
namespace {

using testing::explain;
using testing::Features;
using testing::features;
using tovel::testing::expectMessages;

// What a refused id says its column takes.
const std::string kIds =
    " The column takes whole numbers from 0 to 4294967295.";

// Rows hold the cell in column 1.
std::vector<std::string> cell(const std::string& text) {
  // Column 0 holds text that is not a number, so a block reading the wrong column would show up in
  // the results.
  return {"ignored", text};
}

TEST(CategoricalBlockTest, NumericalIds) {
  NumericalCategoricalBlock ids(1u, 10);
  // Normalizing divides by the number of ids in the cell, repeats included: "1;4;4" has three ids,
  // so each weighs 1/3, and the two 4s stay separate pairs.
  const float third = static_cast<float>(1.0 / 3);
  NumericalCategoricalBlock normalized(1u, 10, ';', true);
  NumericalCategoricalBlock split(1u, 10, ';');
  struct Case {
    // Held by reference, so the blocks must outlive the list of cases.
    Block& block;
    std::string text;
    Features written;
  };
  std::vector<Case> cases = {
      {ids, "7", {{7, 1.0f}}},
      {ids, " 3", {{3, 1.0f}}},
      {normalized, "1;4;4", {{1, third}, {4, third}, {4, third}}},
      {split, "1;4;4", {{1, 1.0f}, {4, 1.0f}, {4, 1.0f}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(features(c.block, cell(c.text)), c.written) << c.text;
  }
  EXPECT_EQ(ids.featureDim(), 10u);
  EXPECT_FALSE(ids.isDense());

  // With 10 classes, 10 is the first id out of range. 4294967295 still fits 32 bits and so fails
  // as a label, not as text, while 4294967297 would wrap around to 1 if it were cut to 32 bits.
  // For a split cell the message quotes just the bad piece, "2.5" out of "1;2.5".
  expectMessages<std::invalid_argument>({
      {[&] { features(ids, cell("10")); },
       "Received label 10 larger than or equal to n_classes"},
      {[&] { features(ids, cell("4294967295")); },
       "Received label 4294967295 larger than or equal to n_classes"},
      // An id is read whole: nothing wraps, is cut, or reads as 0.
      {[&] { features(ids, cell("-1")); },
       "Invalid row '-1' in column '1'." + kIds},
      {[&] { features(ids, cell("4294967297")); },
       "Invalid row '4294967297' in column '1'." + kIds},
      {[&] { features(ids, cell("4abc")); },
       "Invalid row '4abc' in column '1'." + kIds},
      {[&] { features(ids, cell("x")); },
       "Invalid row 'x' in column '1'." + kIds},
      {[&] { features(ids, cell("")); },
       "Invalid row '' in column '1'." + kIds},
      {[&] { features(split, cell("1;2.5")); },
       "Invalid row '2.5' in column '1': 2.5 is not a whole number." + kIds},
      {[&] { features(ids, cell("1e3")); },
       "Invalid row '1e3' in column '1'." + kIds},
  });

  // The keyword comes from the index asked about, 7, and not from the cell's 2. A column given by
  // number leaves the name empty.
  auto explanation = explain(ids, 7, cell("2"));
  EXPECT_EQ(explanation.keyword, "7");
  EXPECT_EQ(explanation.column_number, 1u);
  EXPECT_EQ(explanation.column_name, "");
  NumericalCategoricalBlock named(std::string("label"), 10);
  EXPECT_EQ(named.columnIdentifiers().front()->name(), "label");
}

TEST(CategoricalBlockTest, StringLookupLearnsClasses) {
  auto vocabulary = std::make_shared<ThreadSafeVocabulary>();
  StringLookupCategoricalBlock lookup(1u, vocabulary);
  // A vocabulary without a cap can't tell how many classes will come, so the block reports the
  // largest 32-bit number as its dimension.
  EXPECT_EQ(lookup.featureDim(), 4294967295u);
  // Uids are given by first sight: cat gets 0, dog gets 1, and the second cat finds 0 again.
  EXPECT_EQ(features(lookup, cell("cat")), (Features{{0, 1.0f}}));
  EXPECT_EQ(features(lookup, cell("dog")), (Features{{1, 1.0f}}));
  EXPECT_EQ(features(lookup, cell("cat")), (Features{{0, 1.0f}}));
  EXPECT_EQ(explain(lookup, 1, cell("cat")).keyword, "dog");
  // No name has uid 5 yet; explaining it gives a placeholder instead of raising.
  EXPECT_EQ(explain(lookup, 5, cell("cat")).keyword, "[UNSEEN CLASS]");

  StringLookupCategoricalBlock normalized(1u, vocabulary, ';', true);
  const float third = static_cast<float>(1.0 / 3);
  // The vocabulary is shared with the first block, so dog and cat keep 1 and 0 and only emu is
  // new, with uid 2. The pairs follow the order in the cell, not the order of the uids.
  EXPECT_EQ(features(normalized, cell("dog;cat;emu")),
            (Features{{1, third}, {0, third}, {2, third}}));

  auto full = std::make_shared<ThreadSafeVocabulary>(2);
  // Two names fill the cap of 2, so the block below meets its first unknown name with no room
  // left.
  full->getUid("x");
  full->getUid("y");
  StringLookupCategoricalBlock bounded(1u, full);
  EXPECT_EQ(bounded.featureDim(), 2u);
  expectMessages<std::invalid_argument>({
      {[&] { features(bounded, cell("z")); },
       "[ThreadSafeVocabulary] Seeing a new string 'z' after seeing "
       "max_vocab_size strings."},
      {[&] { StringLookupCategoricalBlock(1u, nullptr); },
       "StringLookupCategoricalBlock needs a vocabulary."},
  });
}

// New names get their uids in row order however many threads encode rows.
TEST(CategoricalBlockTest, StringLookupNumbersNewNamesInRowOrder) {
  LineBatch lines;
  for (int i = 0; i < 3000; i++) {
    // Each cell holds two names, a number that repeats after 1000 rows and an "n" name that is
    // unique.
    lines.push_back("x," + std::to_string(i % 1000) + ";n" + std::to_string(i));
  }
  auto vocabulary = std::make_shared<ThreadSafeVocabulary>();
  TabularFeaturizer featurizer(
      {BlockList({std::make_shared<StringLookupCategoricalBlock>(
          1u, vocabulary, ';')})});
  const int threads = omp_get_max_threads();
  // Four threads make the row loop run in parallel; the earlier count is put back so that later
  // tests are not affected.
  omp_set_num_threads(4);
  auto batches = featurizer.featurize(lines);
  omp_set_num_threads(threads);
  // 1000 distinct numbers and 3000 distinct "n" names.
  ASSERT_EQ(vocabulary->size(), 4000u);
  for (uint32_t i = 0; i < 1000; i++) {
    // Rows 0 to 999 bring two new names each, so row i takes uids 2i and 2i + 1. From row 1000 on
    // only the "n" name is new: n1000 gets 2000, and row 2999 gets 1000 + 2999 = 3999.
    EXPECT_EQ(vocabulary->getString(2 * i), std::to_string(i));
    EXPECT_EQ(vocabulary->getString(2 * i + 1), "n" + std::to_string(i));
  }
  EXPECT_EQ(vocabulary->getString(2000), "n1000");
  EXPECT_EQ(batches.front()[2999].active_neurons[1], 3999u);

  // A capped vocabulary takes names until full; the row loop then refuses.
  auto capped = std::make_shared<ThreadSafeVocabulary>(3);
  TabularFeaturizer bounded(
      {BlockList({std::make_shared<StringLookupCategoricalBlock>(1u, capped)})});
  EXPECT_THROW(bounded.featurize(LineBatch{"x,a", "x,b", "x,c", "x,d"}),
               std::invalid_argument);
  // The names taken before the refusal stay in the vocabulary.
  EXPECT_EQ(capped->getString(2), "c");
}

TEST(CategoricalBlockTest, MetadataWritesStoredVectors) {
  std::unordered_map<std::string, TovelVector> vectors;
  vectors["a"] = TovelVector::makeSparseVector({4, 9}, {0.5f, 2.0f});
  vectors["b"] = TovelVector::makeSparseVector({1}, {3.0f});
  vectors["d"] = TovelVector::makeDenseVector({0.1f, 0.2f, 0.3f});
  auto metadata = std::make_shared<PreprocessedVectors>(std::move(vectors), 10);
  MetadataCategoricalBlock block(1u, metadata, '|');
  EXPECT_EQ(block.featureDim(), 10u);
  EXPECT_FALSE(block.isDense());
  EXPECT_EQ(features(block, cell("a")), (Features{{4, 0.5f}, {9, 2.0f}}));
  // The stored vectors follow one another in cell order, so index 1 of "b" comes after index 9 of
  // "a"; nothing is sorted.
  EXPECT_EQ(features(block, cell("a|b")),
            (Features{{4, 0.5f}, {9, 2.0f}, {1, 3.0f}}));
  // A key without a vector writes nothing and raises no error.
  EXPECT_TRUE(features(block, cell("absent")).empty());
  // The dense vector gives its own three values, although the block's dimension is 10.
  EXPECT_EQ(testing::denseValues(block, cell("d")),
            (std::vector<float>{0.1f, 0.2f, 0.3f}));
  // The explanation quotes the cell whole, even though this block splits cells at '|'.
  EXPECT_EQ(explain(block, 3, cell("red|blue")).keyword,
            "Metadata for the class 'red|blue'");
  EXPECT_THROW(MetadataCategoricalBlock(1u, nullptr), std::invalid_argument);
}

TEST(CategoricalBlockTest, RegressionBinsTargets) {
  // Ten bins of width 10 over 0 to 100, with one neighbour on each side and value 1. The target 35
  // falls into bin 3 and writes bins 2 to 4. Targets outside the range count as its ends, so -5
  // acts like 0 and 250 like 100, and the window is clipped at bins 0 and 9.
  RegressionCategoricalBlock block(1u, 10, std::nullopt, 0, 100, 10, 10, 1.0f,
                                   1);
  // The same bins without neighbours and with value 0.5, so a target writes a single pair.
  RegressionCategoricalBlock narrow(1u, 10, std::nullopt, 0, 100, 10, 10, 0.5f,
                                    0);
  struct Case {
    Block& block;
    std::string text;
    Features written;
  };
  std::vector<Case> cases = {
      {block, "35", {{2, 1.0f}, {3, 1.0f}, {4, 1.0f}}},
      {block, "0", {{0, 1.0f}, {1, 1.0f}}},
      {block, "-5", {{0, 1.0f}, {1, 1.0f}}},
      {block, "100", {{8, 1.0f}, {9, 1.0f}}},
      {block, "250", {{8, 1.0f}, {9, 1.0f}}},
      {block, "12.5", {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}}},
      {block, " 99.9", {{8, 1.0f}, {9, 1.0f}}},
      {narrow, "35", {{3, 0.5f}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(features(c.block, cell(c.text)), c.written) << c.text;
  }
  // A target is read whole: text after the number is no target.
  for (const std::string text : {"12.5kg", "kg", "1 2"}) {
    EXPECT_EQ(velmora::testing::errorOf([&] { features(block, cell(text)); }),
              "Invalid row '" + text + "' in column '1'.");
  }
  EXPECT_EQ(velmora::testing::errorOf([&] { features(block, cell("inf")); }),
            "Invalid row 'inf' in column '1': inf is not a finite number.");
  // Too small for a normal float, yet accepted and put into the same bins as 0.
  EXPECT_EQ(features(block, cell("1e-40")), features(block, cell("0")));
  // An empty cell and a NaN, whatever its sign or case, count as missing data and get a message of
  // their own, unlike text that is no number.
  for (const std::string text : {"", "nan", "-NaN"}) {
    EXPECT_EQ(velmora::testing::errorOf([&] { features(block, cell(text)); }),
              "Missing float data in regression target column.")
        << text;
  }
  // The keyword is the middle of the bin: bin 3 spans 30 to 40 and gives 35, bin 0 gives 5. The
  // cell is not parsed, as "x" would be refused.
  EXPECT_EQ(explain(block, 3, cell("x")).keyword, "35.000000");
  EXPECT_EQ(explain(block, 0, cell("x")).keyword, "5.000000");

  // A damaged bin size or bin count writes a clipped window, no more.
  RegressionCategoricalBlock zero_width(1u, 4, std::nullopt, 0, 10, 0, 0, 1.0f,
                                        1);
  EXPECT_EQ(features(zero_width, cell("0")), (Features{{0, 1.0f}, {1, 1.0f}}));
  EXPECT_EQ(features(zero_width, cell("5")), Features{});
}

TEST(CategoricalBlockTest, MachBlockWritesEntityBuckets) {
  auto index = std::make_shared<mach::MachIndex>(100, 3);
  index->insert(1, {5, 17, 90});
  index->insert(2, {17, 40, 41});
  mach::MachBlock block(1u, index, ',');
  EXPECT_EQ(block.featureDim(), 100u);
  EXPECT_EQ(features(block, cell("1")),
            (Features{{5, 1.0f}, {17, 1.0f}, {90, 1.0f}}));
  // Both entities hold bucket 17, and six pairs mean that it is written twice rather than merged.
  EXPECT_EQ(features(block, cell("1,2")).size(), 6u);

  auto other = std::make_shared<mach::MachIndex>(100, 3);
  other->insert(1, {0, 1, 2});
  // The new index has the same range of 100, so the block's dimension stays valid; the next row
  // already uses its buckets.
  block.setIndex(other);
  EXPECT_EQ(features(block, cell("1")),
            (Features{{0, 1.0f}, {1, 1.0f}, {2, 1.0f}}));

  auto small = std::make_shared<mach::MachIndex>(50, 3);
  expectMessages<std::invalid_argument>({
      {[&] { features(block, cell("7")); }, "Unknown id 7: the model has not learned it (by training, cold-starting or introducing), or has forgotten it."},
      {[&] { block.setIndex(small); },
       "Output range mismatch in new index. Index output range should be 100 "
       "but provided an index with range = 50."},
      {[&] { block.setIndex(nullptr); }, "MachBlock needs a MachIndex."},
      {[&] { mach::MachBlock(1u, nullptr); }, "MachBlock needs a MachIndex."},
  });
  // The refused swaps left the index set before them in place.
  EXPECT_EQ(block.index(), other);
  EXPECT_EQ(velmora::testing::errorOf([&] { explain(block, 0, cell("1")); }),
            "Function not yet implemented: Explainability not supported.");
  EXPECT_THROW(explain(block, 0, cell("1")), exceptions::NotImplemented);
}

}  // namespace
}  // namespace velmora::dataset
