/*
 * Checks that a text block turns a cell into hashed word counts, can explain and save itself, and
 * that the keyword ranker scores shared character grams. Expected indices come from hashing the
 * words here with the same function and seed, then reducing them by the block's dim. The helpers
 * build a block on column 1 and run it into a single-segment sparse vector, so indices appear
 * unshifted.
 */
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/SegmentedFeatureVector.h>
#include <velmora/dataset/blocks/TextBlock.h>
#include <velmora/dataset/ranking/KeywordOverlapRanker.h>
#include <velmora/hashing/MurmurHash.h>

#include <core/MessageCases.h>
#include <support/PointerStreams.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velmora::dataset {
namespace {

using tovel::testing::expectMessages;
using Features = std::vector<std::pair<uint32_t, float>>;

// The seed has to match the one the encoder uses, or none of the expected indices below will
// agree.
uint32_t h(const std::string& s) {
  return hashing::MurmurHash(s.data(), static_cast<uint32_t>(s.size()), 341);
}

// The cell goes in column 1, where block() points its blocks. The segment must be opened before
// buildSegment, and being the first it adds no offset to the indices.
Features features(Block& block, const std::string& cell) {
  std::vector<std::string> row = {"ignored", cell};
  RowSampleRef sample(row);
  SegmentedSparseFeatureVector vector(false);
  vector.addFeatureSegment(block.featureDim());
  block.buildSegment(sample, vector);
  auto tovel = vector.toTovelVector();
  Features out;
  for (uint32_t i = 0; i < tovel.len; i++) {
    out.emplace_back(tovel.active_neurons[i], tovel.activations[i]);
  }
  return out;
}

// A null encoder or tokenizer selects the default here, so the tests for null arguments have to
// construct TextBlock directly.
std::shared_ptr<TextBlock> block(uint32_t dim = 100000, bool lowercase = false,
                                 TextEncoderPtr encoder = nullptr,
                                 TextTokenizerPtr tokenizer = nullptr) {
  return std::make_shared<TextBlock>(
      ColumnIdentifier(1u),
      tokenizer ? tokenizer : std::make_shared<NaiveSplitTokenizer>(),
      encoder ? encoder : std::make_shared<NGramEncoder>(1), lowercase, dim);
}

TEST(TextBlockTest, CountsDistinctIndices) {
  auto text = block();
  uint32_t a = h("a") % 100000, b = h("b") % 100000;
  Features expected = {{a, 1.0f}, {b, 2.0f}};
  // Features come out in ascending index order, whatever the order of the words.
  if (b < a) expected = {{b, 2.0f}, {a, 1.0f}};
  EXPECT_EQ(features(*text, "b a b"), expected);
  EXPECT_TRUE(features(*text, "").empty());
  EXPECT_EQ(text->featureDim(), 100000u);
  EXPECT_FALSE(text->isDense());

  // Words equal modulo dim share one index.
  const uint32_t dim = h("a") > h("b") ? h("a") - h("b") : h("b") - h("a");
  EXPECT_EQ(features(*block(dim), "a b"), (Features{{h("a") % dim, 2.0f}}));

  auto lower = block(1000, true);
  EXPECT_EQ(features(*lower, "Hello"), features(*lower, "hELLO"));
  // The texts differ in an accented capital, É against é. Lowercasing leaves it alone, so the
  // features stay different.
  EXPECT_NE(features(*lower, "\xC3\x89t\xC3\xA9"),
            features(*lower, "\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(
      features(*block(1000, false, std::make_shared<PairGramEncoder>()), "a b")
          .size(),
      3u);
}

TEST(TextBlockTest, ExplanationsAndErrors) {
  auto lower = block(1000, true);
  std::vector<std::string> row = {"x", "The Cat sat"};
  RowSampleRef sample(row);
  // The word is lowercased before hashing, so the index is that of "cat", and the keyword comes
  // back in that form too.
  auto explanation = lower->explainIndex(h("cat") % 1000, sample);
  EXPECT_EQ(explanation.keyword, "cat");
  EXPECT_EQ(explanation.column_number, 1u);

  auto pairs = block(1000, false, std::make_shared<PairGramEncoder>());
  auto bigrams = block(1000, false, std::make_shared<NGramEncoder>(2));
  expectMessages<std::invalid_argument>({
      {[&] { pairs->explainIndex(0, sample); },
       "Explanations are not supported for this type of encoding. "},
      {[&] { bigrams->explainIndex(0, sample); },
       "Explanations are not supported for this type of encoding."},
      {[&] { block(0); }, "TextBlock needs a dim greater than 0."},
      {[&] {
         TextBlock(ColumnIdentifier(0u), nullptr,
                   std::make_shared<PairGramEncoder>(), false, 1);
       },
       "TextBlock needs a tokenizer."},
      {[&] {
         TextBlock(ColumnIdentifier(0u), std::make_shared<WordPunctTokenizer>(),
                   nullptr, false, 1);
       },
       "TextBlock needs an encoder."},
  });
}

// Both blocks go through one archive, which is what lets a tokenizer and encoder they share be
// restored as one object each. The pointer comparisons below check that.
TEST(TextBlockTest, SavedFormSharesTokenizersAndRefusesCuts) {
  auto tokenizer = std::make_shared<WordPunctTokenizer>();
  auto encoder = std::make_shared<NGramEncoder>(2);
  auto first = block(5000, true, encoder, tokenizer);
  auto second = block(7000, false, encoder, tokenizer);
  std::ostringstream out(std::ios::binary);
  {
    ar::BinaryOutputArchive archive(out);
    archive(BlockPtr(first), BlockPtr(second));
  }
  const std::string bytes = out.str();
  auto read = [](const std::string& data) {
    std::istringstream in(data, std::ios::binary);
    ar::BinaryInputArchive archive(in);
    std::pair<BlockPtr, BlockPtr> loaded;
    archive(loaded.first, loaded.second);
    return loaded;
  };
  auto [a, b] = read(bytes);
  auto loaded_first = std::dynamic_pointer_cast<TextBlock>(a);
  auto loaded_second = std::dynamic_pointer_cast<TextBlock>(b);
  ASSERT_TRUE(loaded_first && loaded_second);
  EXPECT_EQ(loaded_first->tokenizer(), loaded_second->tokenizer());
  EXPECT_EQ(loaded_first->encoder(), loaded_second->encoder());
  EXPECT_EQ(features(*loaded_first, "Hello, World world"),
            features(*first, "Hello, World world"));
  EXPECT_EQ(features(*loaded_second, "Hello, World world"),
            features(*second, "Hello, World world"));
  // Tries every proper prefix, the empty one included; each must raise and not give a partly
  // loaded block.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    EXPECT_ANY_THROW(read(bytes.substr(0, cut)));
  }
  // Damaged bytes load or raise; they never crash or allocate unbounded.
  for (size_t at = 0; at < bytes.size(); at++) {
    for (char value : {'\xFF', '\x7F', '\0'}) {
      std::string damaged = bytes;
      damaged[at] = value;
      try {
        read(damaged);
      } catch (const std::exception&) {
      }
    }
  }
  // A dim of 0 in the stream is refused at load.
  std::string zero_dim = testing::writePointer<Block>(block(1));
  // The dim is the last four bytes, low byte first. For a dim of 1 only the first of them is
  // non-zero, so clearing it makes the dim 0.
  zero_dim[zero_dim.size() - 4] = 0;
  EXPECT_THROW(testing::readPointer<Block>(zero_dim), std::invalid_argument);
}

TEST(KeywordOverlapRankerTest, ScoresDistinctSharedGrams) {
  ranking::KeywordOverlapRanker ranker(true, true, 4, 5);
  auto [ids, scores] =
      ranker.rank("Running", {"run", "cunning", "Running, running"});
  // The query has four grams: runn, unni, nnin, ning. "cunning" shares the last three, the
  // repeated "running" still counts 4, and "run" is below the minimum length of 5. Ids and scores
  // are both ordered best first.
  EXPECT_EQ(ids, (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(scores, (std::vector<float>{4, 3, 0}));
  auto empty = ranker.rank("Running", {});
  EXPECT_TRUE(empty.first.empty() && empty.second.empty());
  auto short_query = ranker.rank("run", {"running", "run"});
  EXPECT_EQ(short_query.second, (std::vector<float>{0, 0}));

  ranking::KeywordOverlapRanker keep_punct(true, false, 4, 5);
  // The kept comma makes "data," five characters long, enough to count, with the grams "data" and
  // "ata,".
  EXPECT_EQ(keep_punct.rank("data,", {"data,"}).second[0], 2.0f);
  // The query also has "tum,", which the document lacks, so two grams are shared.
  EXPECT_EQ(keep_punct.rank("datum,", {"datum"}).second[0], 2.0f);
  ranking::KeywordOverlapRanker cased(false, true, 4, 4);
  EXPECT_EQ(cased.rank("Data", {"data"}).second[0], 0.0f);

  ranking::KeywordOverlapRanker no_k(true, true, 0, 5);
  // k is checked only once a query word is long enough to be cut into grams. "tiny" is too short
  // and scores 0, while "longer" below raises even with no documents.
  EXPECT_EQ(no_k.rank("tiny", {"word"}).second[0], 0.0f);  // no long word
  expectMessages<std::invalid_argument>({
      {[] { ranking::KeywordOverlapRanker(true, true, 4, 0).rank("a", {}); },
       "Invalid parameter: min_word_length must be greater than 0."},
      {[&] { no_k.rank("longer", {}); },
       "Invalid parameter: k for Char-k grams must be greater than 0."},
  });
}

}  // namespace
}  // namespace velmora::dataset
