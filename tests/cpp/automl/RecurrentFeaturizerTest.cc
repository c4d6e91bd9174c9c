/*
 * Checks how a target sequence is unrolled into one training row per step, and how the token
 * vocabulary behind those rows is grown, saved and validated. Most tests build a small featurizer
 * and pass lines through unroll(), which adds new tokens to the vocabulary in the featurizer's
 * state; later calls on the same featurizer therefore depend on earlier ones. Prediction reads
 * that vocabulary without extending it. The archive tests first train a vocabulary, then reload it
 * intact, cut short or with an edited size limit.
 */
#include <velmora/automl/RecurrentFeaturizer.h>
#include <velmora/automl/ReservedColumns.h>
#include <velmora/data/transformations/Pipeline.h>

#include <automl/FeaturizerTesting.h>
#include <core/MessageCases.h>
#include <gtest/gtest.h>
#include <support/LineSource.h>

#include <sstream>
#include <stdexcept>

namespace velmora::automl {
namespace {

using velmora::testing::LineSource;
using tovel::testing::expectMessages;
using testing::binaryOf;

// V = 3 target classes, L = 3 positions, tokens split on spaces.
std::shared_ptr<SequenceDataType> target(std::optional<uint32_t> max_length = 3) {
  return std::make_shared<SequenceDataType>(' ', max_length);
}

// The target's type is supplied twice, in the column map and as its own argument; the constructor
// refuses a map that lacks the target column. The 3 is V, which also limits the vocabulary to
// three tokens.
RecurrentFeaturizerPtr makeRecurrent() {
  ColumnDataTypes types = {{"color", std::make_shared<CategoricalDataType>()},
                           {"seq", target()}};
  TabularOptions options;
  options.input_dim = 1000;
  return std::make_shared<RecurrentFeaturizer>(types, "seq", target(), 3,
                                               options);
}

std::shared_ptr<LineSource> rows(std::vector<std::string> lines) {
  // The header has to come first, because it names the columns of the lines after it. unroll()
  // relies on the same order when it takes the text before the first comma as the color.
  lines.insert(lines.begin(), "color,seq");
  return std::make_shared<LineSource>(std::move(lines));
}

// Labels and position-encoded prefixes of every unrolled row.
struct Unrolled {
  std::vector<uint32_t> labels;
  std::vector<std::vector<uint32_t>> prefixes;
};

Unrolled unroll(RecurrentFeaturizer& featurizer,
                std::vector<std::string> lines) {
  // The loader keeps only tensor columns; the prefixes are read from the
  // pipeline the loader runs.
  auto loaded = featurizer.getDataLoader(rows(lines), 64, false, false)->all();
  MapInputBatch samples;
  for (const auto& line : lines) {
    auto comma = line.find(',');
    samples.push_back(
        {{"color", line.substr(0, comma)}, {"seq", line.substr(comma + 1)}});
  }
  // The loader has already run over these lines, so their tokens are in the shared state and this
  // second pass finds the same ids instead of assigning new ones.
  auto table = std::make_optional(featurizer.augmentingTransform()->apply(
      data::ColumnMap::fromSamples(samples), *featurizer.state()));
  // The first label tensor is expected to hold every unrolled row, so this helper suits only
  // inputs small enough for one batch.
  EXPECT_EQ(loaded.second.at(0).at(0)->batchSize(), table->numRows());
  Unrolled out;
  auto labels = table->getValueColumn<uint32_t>(kLabelColumn);
  auto prefixes = table->getArrayColumn<uint32_t>(kSequentialTarget);
  for (size_t i = 0; i < table->numRows(); i++) {
    out.labels.push_back(labels->row(i)[0]);
    auto row = prefixes->row(i);
    out.prefixes.emplace_back(row.begin(), row.begin() + row.size());
    // Row i of the loader is matched with row i of the pipeline, which works only while the loader
    // keeps the input order.
    const auto& label = loaded.second.at(0).at(0)->getVector(i);
    EXPECT_EQ(label.active_neurons[0], out.labels.back());
  }
  return out;
}

TEST(RecurrentFeaturizerTest, UnrollsTargetsStepByStep) {
  auto featurizer = makeRecurrent();
  auto shorter = unroll(*featurizer, {"red,a b"});
  // Labels are token + position x (V + 1), the additional id per position being the end marker 3.
  // Here a=0 gives 0, b=1 at position 1 gives 1 + 4 = 5, and the end at position 2 gives 3 + 8 =
  // 11.
  EXPECT_EQ(shorter.labels, (std::vector<uint32_t>{0, 5, 11}));
  // Input tokens are token + position x V.
  EXPECT_EQ(shorter.prefixes,
            (std::vector<std::vector<uint32_t>>{{}, {0}, {0, 4}}));
  // The ids of a and b carry over from the previous call and c becomes 2. Only three positions
  // exist, so the fourth token is dropped and no end marker fits: the last label is 2 + 2 x 4 =
  // 10.
  auto longer = unroll(*featurizer, {"red,a b c a"});
  EXPECT_EQ(longer.labels, (std::vector<uint32_t>{0, 5, 10}));
  EXPECT_EQ(featurizer->vocabulary()->size(), 3u);
  EXPECT_FALSE(featurizer->recurrenceAugmentation()->isEOS(10));
  EXPECT_TRUE(featurizer->recurrenceAugmentation()->isEOS(11));

  // The vocabulary is full with a, b and c, so d is refused. The two checks after it show that the
  // failure left the size and the existing ids alone.
  EXPECT_ANY_THROW(unroll(*featurizer, {"red,a d"}));
  EXPECT_EQ(featurizer->vocabulary()->size(), 3u);
  EXPECT_EQ(featurizer->vocabulary()->getUid("c"), 2u);
}

TEST(RecurrentFeaturizerTest, ConstructionAndVocabularyErrors) {
  // This map serves both constructor cases. The first also lacks a maximum length and reports
  // that, so the length is checked before the target column; the second supplies one and reaches
  // the column error.
  ColumnDataTypes no_target = {
      {"color", std::make_shared<CategoricalDataType>()}};
  expectMessages<std::invalid_argument>({
      {[&] {
         RecurrentFeaturizer(no_target, "seq", target(std::nullopt), 3,
                             TabularOptions{});
       },
       "Parameter max_length must be specified for target sequence."},
      {[&] {
         RecurrentFeaturizer(no_target, "seq", target(), 3, TabularOptions{});
       },
       "Target column was not specified in data_types."},
      {[&] { makeRecurrent()->vocabulary(); },
       "Cannot find vocab for key '__recurrent_vocab__'."},
  });
}

TEST(RecurrentFeaturizerTest, PredictionNeverGrowsTheVocabulary) {
  auto featurizer = makeRecurrent();
  MapInput sample = {{"color", "red"}, {"seq", "a b"}};
  auto before = featurizer->featurizeInput(sample);
  // Predictions alone leave no vocabulary behind.
  EXPECT_ANY_THROW(featurizer->vocabulary());

  // Training on a alone stores it as id 0 and leaves b unknown, so the next prediction mixes a
  // known token with an unseen one.
  unroll(*featurizer, {"red,a"});
  ASSERT_EQ(featurizer->vocabulary()->size(), 1u);
  auto after = featurizer->featurizeInputBatch(
      {sample, {{"color", "red"}, {"seq", "b a"}}});
  EXPECT_EQ(featurizer->vocabulary()->size(), 1u);
  // An unseen token gets the id it would get: tensors as if it were added.
  auto row = [](const tovel::TensorPtr& tensor, size_t i) {
    const auto& v = tensor->getVector(i);
    return std::vector<uint32_t>(v.active_neurons, v.active_neurons + v.len);
  };
  // With no vocabulary, a and b were provisionally 0 and 1. Now a is stored as 0 and b, still
  // unseen, is given the next free id, 1, so the row is unchanged.
  EXPECT_EQ(row(after[0], 0), row(before[0], 0));
  EXPECT_EQ(after[0]->batchSize(), 2u);
}

RecurrentFeaturizerPtr fromBinary(const std::string& bytes) {
  return testing::fromBinary<RecurrentFeaturizer>(bytes);
}

TEST(RecurrentFeaturizerTest, SavedFormsKeepVocabulary) {
  auto featurizer = makeRecurrent();
  // Ids follow first appearance, not the alphabet: c=0, a=1, b=2. A reload that renumbered the
  // tokens alphabetically would fail the checks below.
  unroll(*featurizer, {"red,c a b"});
  std::string bytes = binaryOf(*featurizer);
  // The second probe has an empty target and a color absent from training, so those cases must
  // survive a reload as well.
  MapInputBatch probe = {{{"color", "red"}, {"seq", "a c"}},
                         {{"color", "blue"}, {"seq", ""}}};
  auto expected = featurizer->featurizeInputBatch(probe);
  auto binary = fromBinary(bytes);
  for (const auto& loaded :
       {RecurrentFeaturizer::fromArchive(*featurizer->toArchive()), binary}) {
    EXPECT_EQ(loaded->vocabulary()->getUid("c"), 0u);
    EXPECT_EQ(loaded->vocabulary()->getUid("b"), 2u);
    auto tensors = loaded->featurizeInputBatch(probe);
    for (size_t i = 0; i < probe.size(); i++) {
      const auto& a = tensors[0]->getVector(i);
      const auto& b = expected[0]->getVector(i);
      // The ids are copied out so that the contents are compared; the raw pointers differ between
      // tensors.
      EXPECT_EQ(std::vector<uint32_t>(a.active_neurons, a.active_neurons + a.len),
                std::vector<uint32_t>(b.active_neurons, b.active_neurons + b.len));
    }
    // Training continues from the restored ids: c gives 0, b=2 at position 1 gives 2 + 4 = 6, and
    // the end marker gives 11.
    EXPECT_EQ(unroll(*loaded, {"red,c b"}).labels,
              (std::vector<uint32_t>{0, 6, 11}));
  }
  // Every proper prefix, the empty one included, must be rejected. The loop stops before the full
  // length, which loads successfully above.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    EXPECT_ANY_THROW(fromBinary(bytes.substr(0, cut))) << cut;
  }
}

// A copy of the map with the entry under key replaced, or removed for null.
ar::ConstArchivePtr edited(const ar::Archive& map, const std::string& key,
                           const ar::ConstArchivePtr& child) {
  // The source map is const and stays as it was; the copy takes over its other children. A key
  // that was absent is added when a child is given.
  auto copy = ar::Map::make();
  for (const auto& [name, value] : map.map()) {
    if (name != key) {
      copy->set(name, value);
    }
  }
  if (child) {
    copy->set(key, child);
  }
  return copy;
}

TEST(RecurrentFeaturizerTest, RefusesATargetVocabularyUnlikeTheClasses) {
  auto featurizer = makeRecurrent();
  unroll(*featurizer, {"red,c a b"});
  auto tree = featurizer->toArchive();
  // These references point into the tree, which must therefore outlive every call of withMax.
  const auto& state = *tree->get("state");
  const auto& vocabs = *state.get("vocabs");
  const auto& vocab = *vocabs.get("__recurrent_vocab__");
  // Rebuilds the path from the innermost map outwards, so only max_vocab_size differs from the
  // saved tree. Each call starts again from the unedited tree, and cases cannot affect one
  // another.
  auto withMax = [&](ar::ConstArchivePtr max) {
    auto damaged = edited(
        *tree, "state",
        edited(state, "vocabs",
               edited(vocabs, "__recurrent_vocab__",
                      edited(vocab, "max_vocab_size", std::move(max)))));
    return RecurrentFeaturizer::fromArchive(*damaged);
  };
  // The value is archived with 64 bits so that a limit above the 32-bit range reaches the loader
  // whole.
  auto max = [](uint64_t value) { return ar::value<uint64_t>(value); };
  // Writing back the correct limit must load, which shows that the refusals below come from the
  // value and not from the rebuilt archive.
  EXPECT_EQ(withMax(max(3))->vocabulary()->maxSize(), 3u);
  const std::string allows = "Saved target vocabulary allows ";
  const std::string per_position =
      " tokens, but the model predicts 3 tokens per position.";
  expectMessages<std::invalid_argument>({
      // Room for 16 million tokens would be reserved on every prediction.
      {[&] { withMax(max((1u << 24) + 3)); },
       allows + "16777219" + per_position},
      // Narrowed to 32 bits it would read as 3.
      {[&] { withMax(max((uint64_t{1} << 32) + 3)); },
       allows + "4294967299" + per_position},
      // Decoded ids would wrap at 2.
      {[&] { withMax(max(2)); }, allows + "2" + per_position},
      {[&] { withMax(nullptr); },
       "Saved target vocabulary has no maximum size, but the model predicts "
       "3 tokens per position."},
  });
}

}  // namespace
}  // namespace velmora::automl
