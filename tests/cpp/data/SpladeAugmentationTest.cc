/*
 * Checks that SpladeAugmentation appends to each row the vocabulary tokens a model finds most
 * probable for its text. A small model with hand-set weights makes that ranking predictable, so
 * the expected texts can be read off the token ids. The fixture writes the vocabulary and the
 * model to a temporary directory before each test, and the configs refer to them by path. The
 * tests cover selection, filtering, batching, the printed progress, constructor checks and the
 * saved config.
 */
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/data/transformations/SpladeAugmentation.h>

#include <core/MessageCases.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::data {
namespace {

using tovel::testing::expectMessages;

// Ids in line order; the highest ids hold what the filter must drop.
const std::vector<std::string> kVocab = {
    "[PAD]", "[CLS]", "[SEP]", "[MASK]", "a",    "the",   "cat",   "dog",
    "ran",   "far",   "away",  "##s",    "blue", "sky",   "big",   "tree",
    "red",   "green", "moon",  "sun",    "ab",   "##ing", "[UNK]", "x9y"};

// Input tokens score 100 each; every id adds id / 100, so the most probable
// tokens are the text's own, then the highest ids.
tovel::ModelPtr expansionModel(uint32_t vocab, uint32_t out_dim) {
  // The layer is linear, so the order of its scores is the order of the probabilities. Biases
  // reach at most 0.24 in these tests, far too little to lift an absent token over a present one
  // at 100, and they differ for each id, so no two tokens tie.
  auto input = tovel::Input::make(vocab);
  auto layer = tovel::FullyConnected::make(out_dim, vocab, 1.0f, "linear");
  std::vector<float> weights(size_t(out_dim) * vocab, 0.0f);
  std::vector<float> biases(out_dim);
  for (uint32_t j = 0; j < out_dim; j++) {
    // An output past the vocabulary has no input of its own and keeps just its bias. This lets
    // ConstructionChecks build a model that is one output too wide.
    if (j < vocab) {
      weights[size_t(j) * vocab + j] = 100.0f;
    }
    biases[j] = float(j) / 100.0f;
  }
  layer->setWeights(weights.data());
  layer->setBiases(biases.data());
  auto output = layer->apply(input);
  auto labels = tovel::Input::make(out_dim);
  return tovel::Model::make(
      {input}, {output},
      {tovel::CategoricalCrossEntropy::make(output, labels)});
}

// Owns the files that the configs point to. Both are made anew for each test and removed after it,
// so a config must be used while its test is running.
class SpladeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    _dir = std::filesystem::temp_directory_path() /
           ("splade_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(_dir);
    _vocabPath = (_dir / "vocab.txt").string();
    std::ofstream vocab(_vocabPath);
    for (const auto& token : kVocab) {
      vocab << token << "\n";
    }
    // Closing flushes the tokens to disk, so that whatever reads the file next finds all of them.
    vocab.close();
    _modelPath = (_dir / "model.bin").string();
    expansionModel(kVocab.size(), kVocab.size())->save(_modelPath, false);
  }

  void TearDown() override { std::filesystem::remove_all(_dir); }

  SpladeConfig config(std::optional<uint64_t> n, std::optional<float> frac,
                      bool filter, uint64_t batch_size = 4096) const {
    return SpladeConfig(_modelPath, _vocabPath, n, frac, filter, batch_size);
  }

  // Runs the augmentation on a one-column map and returns the new texts. Standard output is
  // captured and dropped because applyStateless prints its progress there. The pointer comparison
  // checks that the input column is passed on as the same object, not as a copy.
  static std::vector<std::string> expand(const SpladeAugmentation& augmentation,
                                         std::vector<std::string> texts) {
    ColumnMap rows({{"text", StringColumn::make(std::move(texts))}});
    ::testing::internal::CaptureStdout();
    ColumnMap out = augmentation.applyStateless(rows);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.getColumn("text"), rows.getColumn("text"));
    return std::dynamic_pointer_cast<StringColumn>(out.getColumn("aug"))
        ->data();
  }

  std::filesystem::path _dir;
  std::string _vocabPath;
  std::string _modelPath;
};

TEST_F(SpladeTest, TokensComeFromLeastToMostProbable) {
  struct Case {
    std::optional<uint64_t> n;
    std::optional<float> frac;
    bool filter;
    std::string text;
    std::string expected;
  };
  // In the first case "cat" (id 6) scores 100.06, "the" (id 5) 100.05 and "x9y" (id 23) 0.23, so
  // the three best in rising order are "x9y the cat". The filter runs after the selection and
  // dropped tokens are not replaced: six chosen tokens shrink to "sun cat". With a count of 1000
  // and no text, the order is simply that of the ids.
  std::vector<Case> cases = {
      {3, std::nullopt, false, "the cat", "x9y the cat"},
      {6, std::nullopt, false, "cat", "sun ab ##ing [UNK] x9y cat"},
      // The filter drops pieces, special tokens, short words and digits.
      {6, std::nullopt, true, "cat", "sun cat"},
      // Seven tokens at half give three: the text's three highest ids.
      {std::nullopt, 0.5f, false, "the cat dog ran far away tree",
       "far away tree"},
      {std::nullopt, 0.5f, false, "", ""},
      // A fixed count still expands an empty text.
      {2, std::nullopt, false, "", "[UNK] x9y"},
      // Past the vocabulary every id is selected.
      {1000, std::nullopt, true, "",
       "the cat dog ran far away blue sky big tree red green moon sun"},
  };
  for (const auto& c : cases) {
    SpladeAugmentation augmentation("text", "aug",
                                    config(c.n, c.frac, c.filter));
    EXPECT_EQ(expand(augmentation, {c.text}), std::vector{c.expected})
        << c.text;
  }
}

TEST_F(SpladeTest, BatchesDoNotChangeTheTexts) {
  std::vector<std::string> texts = {"the cat", "dog ran", "", "blue sky tree",
                                    "moon"};
  SpladeAugmentation one_batch("text", "aug", config(3, std::nullopt, false));
  // A batch size of 2 splits the five texts into 2, 2 and 1, so the last batch is not full and the
  // empty text shares a batch with another.
  SpladeAugmentation small_batches("text", "aug",
                                   config(3, std::nullopt, false, 2));
  auto expected = expand(one_batch, texts);
  EXPECT_EQ(expected[1], "x9y dog ran");
  EXPECT_EQ(expand(small_batches, texts), expected);
  // No rows at all must give an empty column, not an error.
  EXPECT_TRUE(expand(one_batch, {}).empty());
}

TEST_F(SpladeTest, ProgressBarReportsCompletion) {
  SpladeAugmentation augmentation("text", "text",
                                  config(1, std::nullopt, false));
  // This test captures the output itself, since expand would throw the printed text away.
  ColumnMap rows({{"text", StringColumn::make({"cat", "dog"})}});
  ::testing::internal::CaptureStdout();
  ColumnMap out = augmentation.applyStateless(rows);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("augmenting data"), std::string::npos);
  auto done = printed.find("data augmentation completed in ");
  // A fatal check, because the next search starts at this position and means nothing if the phrase
  // was not found.
  ASSERT_NE(done, std::string::npos);
  EXPECT_NE(printed.find("s.", done), std::string::npos);
  // Input and output may share a column: the texts are replaced.
  EXPECT_EQ(out.getValueColumn<std::string>("text")->value(0), "cat");
  EXPECT_EQ(out.numRows(), 2u);
}

TEST_F(SpladeTest, ConstructionChecks) {
  auto tokenizer =
      std::make_shared<dataset::WordpieceTokenizer>(_vocabPath, true);
  auto model = tovel::Model::load(_modelPath);
  auto wider = expansionModel(kVocab.size(), kVocab.size() + 1);
  // Builds an augmentation and drops it at once, as the checks under test belong to the
  // constructor. Each case below breaks a single rule and keeps the other arguments valid, so the
  // message can come from that rule alone.
  auto make = [&](tovel::ModelPtr m, std::optional<uint64_t> n,
                  std::optional<float> frac, uint64_t batch) {
    SpladeAugmentation("text", "aug", m, tokenizer, n, frac, true, batch);
  };
  expectMessages<std::invalid_argument>({
      {[&] { make(model, 3, 0.5f, 8); },
       "Must specified exactly one of n_augmented_tokens and "
       "augmentation_frac."},
      {[&] { make(model, std::nullopt, std::nullopt, 8); },
       "Must specified exactly one of n_augmented_tokens and "
       "augmentation_frac."},
      {[&] { make(wider, 3, std::nullopt, 8); },
       "SpladeAugmentation model input and output dim should match tokenizer "
       "vocab size."},
      {[&] { make(model, 3, std::nullopt, 0); },
       "SpladeAugmentation batch_size must be at least 1."},
  });
  SpladeAugmentation augmentation("text", "aug", model, tokenizer, 3,
                                  std::nullopt, true, 8);
  // The object is valid here; it is the archive form that is refused, and with a runtime_error
  // instead of an invalid_argument.
  expectMessages<std::runtime_error>({
      {[&] { augmentation.toArchive(); },
       "toArchive is not supported for SpladeAugmentation."},
  });
}

TEST_F(SpladeTest, SavedConfigKeepsEverySetting) {
  // The filter is off and the last argument is nullopt because both differ from the defaults seen
  // further down. A field lost in saving would come back as true or 7 and be noticed.
  SpladeConfig original(_modelPath, _vocabPath, std::nullopt, 0.25f, false, 512,
                        false, std::nullopt);
  std::stringstream stream;
  original.save(stream);
  auto restored = SpladeConfig::load(stream);
  EXPECT_FALSE(restored->filter_tokens);
  EXPECT_FALSE(restored->strong_sample_override.has_value());
  EXPECT_EQ(restored->batch_size, 512u);
  EXPECT_FALSE(restored->lowercase);
  EXPECT_FALSE(restored->n_augmented_tokens.has_value());
  EXPECT_EQ(restored->augmentation_frac, std::optional<float>(0.25f));
  EXPECT_EQ(restored->tokenizer->size(), kVocab.size());

  // An older state without the two later keys reads with their defaults.
  auto older = ar::Map::make();
  // This map holds the files as paths and has no augmentation_frac key, as a count is set instead.
  older->set("model_checkpoint", ar::value(_modelPath));
  older->set("tokenizer_vocab", ar::value(_vocabPath));
  older->set("n_augmented_tokens", ar::value<uint64_t>(5));
  older->set("batch_size", ar::value<uint64_t>(64));
  older->set("lowercase", ar::value<bool>(true));
  std::stringstream older_stream;
  ar::serialize(older, older_stream);
  auto from_older = SpladeConfig::load(older_stream);
  // The absent keys read as filtering on and an override of 7. An absent key therefore differs
  // from a stored nullopt, which the first half of this test expects back as no value.
  EXPECT_TRUE(from_older->filter_tokens);
  EXPECT_EQ(from_older->strong_sample_override, std::optional<uint32_t>(7));
  EXPECT_EQ(from_older->n_augmented_tokens, std::optional<uint64_t>(5));
}

}  // namespace
}  // namespace velmora::data
