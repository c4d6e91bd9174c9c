/*
 * Builds featurizers from column types and checks what they produce, first in memory and then
 * after saving and loading. The tests rest on one split: training batches and indexing write to
 * the featurizer's state, while prediction is expected to leave it alone. Tensors are flattened
 * into plain values so that results can be compared before and after a change of state or a round
 * trip. For the saved forms, one featurizer with a filled state is written as an archive and as a
 * binary stream, and each reloaded copy is compared with it. A small model trained through the
 * loader covers the whole path from CSV text to accuracy.
 */
#include <velmora/automl/Featurizer.h>
#include <velmora/automl/ReservedColumns.h>
#include <velmora/core/train/Metric.h>
#include <velmora/core/train/Trainer.h>
#include <velmora/data/transformations/CategoricalTemporal.h>
#include <velmora/data/transformations/ColdStartTextAugmentation.h>
#include <velmora/data/transformations/MachMemory.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/StringConcat.h>
#include <velmora/data/transformations/StringIDLookup.h>
#include <velmora/data/transformations/TextTokenizer.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/dataset/tokenizers/WordpieceTokenizer.h>
#include <velmora/utils/Random.h>

#include <core/MessageCases.h>
#include <core/train/TrainingFixtures.h>
#include <support/TempFiles.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::automl {
namespace {

using tovel::testing::expectMessages;

DataTypePtr categorical(std::optional<char> delimiter = std::nullopt) {
  return std::make_shared<CategoricalDataType>(delimiter);
}
DataTypePtr numerical() {
  // The range covers the amounts that labelledRows draws, which run from 0 to 99.
  return std::make_shared<NumericalDataType>(std::make_pair(0.0, 100.0), "s");
}
DataTypePtr text() { return std::make_shared<TextDataType>(); }

// Makes a new lookup on each call, so featurizers don't share the step itself. The IDs it assigns
// live in the state under the key "labels", which is the key the tests pass to getVocab.
data::TransformationPtr labelLookup() {
  return std::make_shared<data::StringIDLookup>("label", kLabelColumn,
                                                "labels", 4, std::nullopt);
}

// The target name is fixed, so the types passed in need a "label" column. The label step writes
// kLabelColumn and the output list reads that same column; changing one without the other would
// leave the label tensors without a source.
FeaturizerPtr makeFeaturizer(const ColumnDataTypes& types,
                             const TemporalRelationships& relationships = {},
                             TabularOptions options = {}) {
  return std::make_shared<Featurizer>(
      types, relationships, "label", labelLookup(),
      data::OutputColumnsList{data::OutputColumns(kLabelColumn)}, options);
}

// Every tensor's rows as (index, value) pairs.
using Rows = std::vector<std::vector<std::pair<uint32_t, float>>>;
// Copies tensors into nested vectors, ordered as tensor, row, then active entry, so that ==
// compares two results by value. Floats are compared exactly, which suits tests that expect the
// same computation to run twice. Entry order counts as well: the same pairs in another order are
// unequal.
std::vector<Rows> contents(const data::TensorList& tensors) {
  std::vector<Rows> out;
  for (const auto& tensor : tensors) {
    Rows rows;
    for (size_t i = 0; i < tensor->batchSize(); i++) {
      const auto& vector = tensor->getVector(i);
      std::vector<std::pair<uint32_t, float>> row;
      for (size_t j = 0; j < vector.len; j++) {
        row.emplace_back(vector.activeNeuronAtIndex(j), vector.activations[j]);
      }
      rows.push_back(std::move(row));
    }
    out.push_back(std::move(rows));
  }
  return out;
}

TEST(FeaturizerTest, TextDatasetCases) {
  // An empty text_column means that no text dataset is expected; label_delimiter is then not
  // looked at.
  struct Case {
    ColumnDataTypes types;
    TemporalRelationships relationships;
    std::optional<std::string> text_column;
    std::optional<char> label_delimiter;
  };
  // A text dataset is expected with exactly one text input and a categorical target. The first two
  // cases meet this with and without a label delimiter. The others break it in turn: no text
  // input, a numerical target, and two text inputs, where no single column could be picked.
  std::vector<Case> cases = {
      {{{"doc", text()}, {"label", categorical(';')}}, {}, "doc", ';'},
      {{{"doc", text()}, {"label", categorical()}}, {}, "doc", std::nullopt},
      {{{"n", numerical()}, {"label", categorical()}}, {}, std::nullopt, {}},
      {{{"doc", text()}, {"label", numerical()}}, {}, std::nullopt, {}},
      {{{"doc", text()}, {"x", text()}, {"label", categorical()}},
       {},
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    auto featurizer = std::make_shared<Featurizer>(
        c.types, c.relationships, "label", labelLookup(),
        data::OutputColumnsList{data::OutputColumns(kLabelColumn)},
        TabularOptions{});
    const auto& dataset = featurizer->textDataset();
    // This has to be an ASSERT: once both sides agree, a present dataset implies a present
    // text_column, so the dereference below is valid.
    ASSERT_EQ(dataset.has_value(), c.text_column.has_value());
    if (dataset) {
      EXPECT_EQ(dataset->text_column, *c.text_column);
      EXPECT_EQ(dataset->label_column, "label");
      EXPECT_EQ(dataset->label_delimiter, c.label_delimiter);
    } else {
      // The two accessors differ on a missing dataset: textDataset() returns an empty optional,
      // while textDatasetConfig() throws.
      expectMessages<std::runtime_error>(
          {{[&] { featurizer->textDatasetConfig(); },
            "This method is only supported for models with a text input and "
            "a categorical output."}});
    }
    // Compares pointers. Training and prediction need separate input transformations, because the
    // first records rows in the histories and the second must not.
    EXPECT_NE(featurizer->inputTransform(), featurizer->constInputTransform());
  }
  // Two columns cannot hold a date, a categorical key and the target, so
  // relationships on them fail their checks before any text dataset.
  EXPECT_THROW(makeFeaturizer({{"doc", text()}, {"label", categorical()}},
                              {{"doc", {}}}),
               std::invalid_argument);
}

ColumnDataTypes temporalTypes() {
  return {{"user", categorical()}, {"item", categorical()},
          {"when", std::make_shared<DateDataType>()}, {"label", categorical()}};
}

// Tracks items per user, with "user" as the key. The date column isn't named here; it comes from
// the column types.
TemporalRelationships temporalRelationships() {
  return {{"user", {TemporalConfig::categorical("item", 3)}}};
}

// Follows one sample through four states of the history: empty, after indexing, after a reset, and
// after training on the same record. The sample stays the same throughout, so any difference in
// its features comes from the state.
TEST(FeaturizerTest, PredictionReadsHistoriesAndIndexRecords) {
  auto featurizer = makeFeaturizer(temporalTypes(), temporalRelationships());
  EXPECT_TRUE(featurizer->hasTemporalTransformations());
  MapInput sample = {{"user", "u1"}, {"item", "i1"}, {"when", "2024-01-02"},
                     {"label", "a"}};
  auto first = contents(featurizer->featurizeInput(sample));
  // A second prediction would differ here if the first had recorded "i1" in the history of "u1".
  EXPECT_EQ(contents(featurizer->featurizeInput(sample)), first);

  // The record shares the user and is dated one day before the sample, so it lies in the sample's
  // past and can show up in its features.
  featurizer->index({{"user", "u1"}, {"item", "i9"}, {"when", "2024-01-01"},
                     {"label", "b"}});
  auto after_index = contents(featurizer->featurizeInput(sample));
  EXPECT_NE(after_index, first);

  featurizer->resetTemporalTrackers();
  EXPECT_EQ(contents(featurizer->featurizeInput(sample)), first);

  // Training records rows as indexing does, and grows the label vocabulary,
  // which a reset of the trackers keeps.
  auto [inputs, labels] = featurizer->featurizeTrainingBatch(
      {{{"user", "u1"}, {"item", "i9"}, {"when", "2024-01-01"}, {"label", "b"}}});
  // First tensor, first row, first active entry, and of that the index. The "a" of the earlier
  // predictions took no ID, so "b" gets 0.
  EXPECT_EQ(contents(labels)[0][0][0].first, 0u);
  // Equality with after_index depends on the reset above. Without it the history would already
  // hold "i9" from indexing, and training would add it a second time.
  EXPECT_EQ(contents(featurizer->featurizeInput(sample)), after_index);
  featurizer->resetTemporalTrackers();
  EXPECT_EQ(featurizer->state()->getVocab("labels")->getString(0), "b");
}

TEST(FeaturizerTest, TemporalWalkFindsNestedSteps) {
  auto temporal = std::make_shared<data::CategoricalTemporal>(
      "u", "i", "t", "o", "k", 1, true, false, 0);
  auto tokenizer = std::make_shared<data::TextTokenizer>(
      "doc", "x", std::nullopt, std::make_shared<dataset::WordPunctTokenizer>(),
      std::make_shared<dataset::NGramEncoder>(1), false, 10);
  // The temporal step sits three pipelines deep and behind a tokenizer, so a search that looks at
  // the first step or at the top level alone would miss it.
  auto nested = data::Pipeline::make(
      {tokenizer, data::Pipeline::make({data::Pipeline::make({temporal})})});
  // Uses the constructor that takes finished transformations, which allows arbitrary pipelines.
  // The same step serves as both the training and the prediction input, and the featurizer is
  // discarded once the question is answered.
  auto with = [&](data::TransformationPtr input) {
    return Featurizer(input, input, labelLookup(), {}, {}, ',',
                      std::make_shared<data::State>(), std::nullopt)
        .hasTemporalTransformations();
  };
  EXPECT_TRUE(with(nested));
  EXPECT_FALSE(with(tokenizer));
  // A pipeline without a temporal step inside must not count, so nesting alone can't produce a
  // true result.
  EXPECT_FALSE(with(data::Pipeline::make({tokenizer})));
  EXPECT_FALSE(makeFeaturizer({{"doc", text()}, {"label", categorical()}})
                   ->hasTemporalTransformations());
}

TEST(FeaturizerTest, ColdStartAugmentations) {
  auto featurizer =
      makeFeaturizer({{"doc", text()}, {"label", categorical()}});
  // With the last argument true, each document stays one row, and strong and weak text are joined
  // into the featurizer's text column "doc".
  auto concat = featurizer->coldStartTransformation({"strong"}, {"weak"},
                                                    std::nullopt, true);
  auto columns = concat->applyStateless(data::ColumnMap::fromSample(
      {{"strong", "title words"}, {"weak", "body text"}}));
  // Weak text comes first and no separator is added, hence "text" and "title" run together.
  EXPECT_EQ(columns.getValueColumn<std::string>("doc")->value(0),
            "body texttitle words");

  MapInput document = {{"strong", "one two three"},
                       {"weak", "alpha beta gamma delta epsilon zeta eta theta "
                                "iota kappa lambda mu nu xi omicron"},
                       {"label", "keep"}};
  auto tensors =
      featurizer->featurizeInputColdStart(document, {"strong"}, {"weak"});
  // Asks for at least one row, since how many samples the augmentation cuts from the document is
  // not what this test fixes.
  EXPECT_GE(tensors.at(0)->batchSize(), 1u);
  // The caller's map must keep its label, whatever the call does with labels internally.
  EXPECT_EQ(document.at("label"), "keep");

  // Without a text dataset there is no column to write the augmented text to, so both entry points
  // refuse with the same message.
  auto numeric = makeFeaturizer({{"n", numerical()}, {"label", categorical()}});
  expectMessages<std::invalid_argument>(
      {{[&] { numeric->coldStartTransformation({}, {}, std::nullopt, false); },
        "Cold start is not supported for this model."},
       {[&] { numeric->featurizeInputColdStart(document, {"strong"}, {}); },
        "Cold start is not supported for this model."}});
}

using CsvFiles = velmora::testing::TempFiles;

// Each label has its own word among the filler; the other columns are noise.
std::string labelledRows(size_t count, uint32_t seed) {
  // labels and keys are paired by position: label 1 gives rows such as "the of a in is to
  // guitar,c3,42,music". Reordering one list alone still gives learnable data, but adding an entry
  // to one needs the same in the other and a new bound in the draw below.
  const std::vector<std::string> labels = {"sport", "music", "food", "travel"};
  const std::vector<std::string> keys = {"goal", "guitar", "pasta", "flight"};
  const std::vector<std::string> filler = {"the", "a", "of", "and", "to",
                                           "in", "is", "it", "that", "on"};
  Mt19937 gen(seed);
  std::string csv = "text,color,amount,label\n";
  for (size_t i = 0; i < count; i++) {
    uint32_t label = uniformBelow(gen, 4);
    std::string text;
    // Each filler word brings its own trailing space, so the key word can be appended directly. No
    // word contains a comma, which lets the text go into the CSV without quotes.
    for (int w = 0; w < 6; w++) text += filler[uniformBelow(gen, 10)] + " ";
    text += keys[label];
    csv += text + ",c" + std::to_string(uniformBelow(gen, 5)) + "," +
           std::to_string(uniformBelow(gen, 100)) + "," + labels[label] + "\n";
  }
  return csv;
}

TEST_F(CsvFiles, TrainsThroughTheLoader) {
  ColumnDataTypes types = {{"text", text()},
                           {"color", categorical()},
                           {"amount", numerical()},
                           {"label", categorical()}};
  TabularOptions options;
  // Must equal the input width given to makeClassifier below, since the featurizer's indices
  // address the model's inputs.
  options.input_dim = 5000;
  auto featurizer = makeFeaturizer(types, {}, options);
  // Different seeds keep the validation rows from being a copy of the training rows.
  auto train = std::make_shared<dataset::FileDataSource>(
      write("train.csv", labelledRows(2000, 1)));
  auto valid = std::make_shared<dataset::FileDataSource>(
      write("valid.csv", labelledRows(500, 2)));

  auto model = tovel::testing::makeClassifier(5000, 4);
  tovel::Trainer trainer(model);
  trainer.trainWithDataLoader(
      featurizer->getDataLoader(train, 64, true, false), 3, std::nullopt, {},
      nullptr, {}, 0.01f, std::nullopt, false, {}, false, false);
  // Both loaders come from the same featurizer, so validation reuses the label IDs assigned during
  // training. A second featurizer could number the labels differently, and a well-trained model
  // would then score badly.
  auto history = trainer.validateWithDataLoader(
      featurizer->getDataLoader(valid, 2048, false, false),
      {{"acc", std::make_shared<tovel::metrics::CategoricalAccuracy>(
                   model->outputs().at(0), model->labels().at(0))}},
      false, false);
  // Labels are drawn evenly from four, so guessing would reach about 0.25. Passing needs the key
  // word to survive featurization and reach the model.
  EXPECT_GE(history.at("acc").back(), 0.95f);
  // Four labels in the data, four entries in the vocabulary: validation has added none.
  EXPECT_EQ(featurizer->state()->getVocab("labels")->size(), 4u);
}

TEST_F(CsvFiles, SpladeSettings) {
  std::string vocab = write("vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\nred\nsky\n");
  std::string model = (_dir / "model.bin").string();
  // The width is read from the tokenizer instead of being written as a number, so the model's
  // inputs and outputs follow the vocabulary file if it changes.
  uint32_t size = dataset::WordpieceTokenizer(vocab, true).size();
  tovel::testing::makeClassifier(size, size)->save(model, false);
  auto splade = std::make_shared<data::SpladeConfig>(model, vocab, 2,
                                                     std::nullopt, false, 8);
  // No argument above sets this flag; it is on by default. The expectations about the last step
  // below depend on it.
  ASSERT_TRUE(splade->strong_sample_override);

  auto featurizer = makeFeaturizer({{"doc", text()}, {"label", categorical()}});
  // Gives a common shape to both outcomes: a pipeline yields its steps, and a lone step becomes a
  // list of one, so the size can be checked either way.
  auto steps = [&](const data::TransformationPtr& augmentation) {
    auto pipeline = std::dynamic_pointer_cast<data::Pipeline>(augmentation);
    return pipeline ? pipeline->transformations()
                    : std::vector<data::TransformationPtr>{augmentation};
  };
  // The override needs variable-length settings; without them the table's
  // augmentation ends the pipeline.
  auto plain = steps(featurizer->coldStartAugmentation({"s"}, {"w"}, std::nullopt,
                                                       splade, false));
  // Stops before the indexing below if the count is off. The order is fixed: the columns are
  // joined, SPLADE reads the joined text, and the cold start step comes last.
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_TRUE(std::dynamic_pointer_cast<data::StringConcat>(plain[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<data::SpladeAugmentation>(plain[1]));
  EXPECT_TRUE(std::dynamic_pointer_cast<data::ColdStartTextAugmentation>(plain[2]));
  auto variable = steps(featurizer->coldStartAugmentation(
      {"s"}, {"w"}, data::VariableLengthConfig(), splade, false));
  // With variable-length settings given, the override applies and the last step changes type. at()
  // throws if the list is shorter than three.
  EXPECT_TRUE(std::dynamic_pointer_cast<data::VariableLengthColdStart>(variable.at(2)));
  // No text columns: as without SPLADE settings.
  auto none = steps(featurizer->coldStartAugmentation({}, {}, std::nullopt,
                                                      splade, false));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<data::ColdStartTextAugmentation>(none[0]));

  auto source = std::make_shared<dataset::FileDataSource>(
      write("docs.csv", "doc,label\nred sky,a\n"));
  // Checks that a loader can be built from these settings; no batch is read.
  EXPECT_TRUE(featurizer->getDataLoader(source, 8, false, false, splade));
  auto numeric = makeFeaturizer({{"n", numerical()}, {"label", categorical()}});
  expectMessages<std::runtime_error>(
      {{[&] { numeric->getDataLoader(source, 8, false, false, splade); },
        "This method is only supported for models with a text input and a "
        "categorical output."}});
  // The cold start loader refuses the same featurizer with another exception type and message than
  // the plain loader above, so callers that catch one don't catch the other.
  expectMessages<std::invalid_argument>(
      {{[&] {
          numeric->getColdStartDataLoader(source, {"s"}, {}, std::nullopt,
                                          splade, false, 8, false, false);
        },
        "Cold start is not supported for this model."}});
}

// A featurizer with every kind of state: label vocabulary, histories, MACH
// index and memory, graph.
FeaturizerPtr populated() {
  // This featurizer only lends its transformations and column lists. The one returned wraps them
  // around a state prepared by hand.
  auto built = makeFeaturizer(temporalTypes(), temporalRelationships());
  auto index = std::make_shared<dataset::mach::MachIndex>(50, 2);
  index->insert(7, {3, 9});
  auto memory = std::make_shared<data::MachMemory>("i", "v", "id", "b", 10, 5);
  auto graph = std::make_shared<automl::GraphInfo>(2);
  graph->insertNode(4, {0.5f, 1.5f}, {1, 2});
  auto state = std::make_shared<data::State>(index, memory);
  // The ';' differs from the ',' used by other tests, and "doc" is no column of temporalTypes.
  // After loading, both values can therefore only come from the saved data, not from a default or
  // from the types.
  auto featurizer = std::make_shared<Featurizer>(
      built->inputTransform(), built->constInputTransform(),
      built->labelTransform(), built->inputColumns(), built->labelColumns(),
      ';', state, TextDatasetConfig{"doc", "label", std::nullopt});
  // Training fills the histories and the label vocabulary. The rows give "u1" two items and "u2"
  // one, so histories differ in length, and two distinct labels make entries 0 and 1 exist for
  // expectSameState.
  featurizer->featurizeTrainingBatch(
      {{{"user", "u1"}, {"item", "i1"}, {"when", "2024-01-01"}, {"label", "a"}},
       {{"user", "u1"}, {"item", "i2"}, {"when", "2024-01-03"}, {"label", "b"}},
       {{"user", "u2"}, {"item", "i3"}, {"when", "2024-01-02"}, {"label", "a"}}});
  return featurizer;
}

// a is the reference and b the reloaded copy. with_memory tells whether b should still have its
// MACH memory, which depends on the saved form.
void expectSameState(Featurizer& a, Featurizer& b, bool with_memory) {
  // The probes are dated after every training row, so the recorded items lie in their past and a
  // lost history would change the features.
  MapInputBatch probe = {
      {{"user", "u1"}, {"item", "i4"}, {"when", "2024-02-01"}, {"label", ""}},
      {{"user", "u2"}, {"item", "i1"}, {"when", "2024-02-01"}, {"label", ""}}};
  EXPECT_EQ(contents(a.featurizeInputBatch(probe)),
            contents(b.featurizeInputBatch(probe)));
  auto& sa = *a.state();
  auto& sb = *b.state();
  EXPECT_EQ(sb.getVocab("labels")->getString(0), sa.getVocab("labels")->getString(0));
  EXPECT_EQ(sb.getVocab("labels")->getString(1), sa.getVocab("labels")->getString(1));
  // Index 0 names the tracker of the first and sole temporal relationship.
  auto key = categoricalTemporalColumnName(0);
  const auto& ha = sa.getItemHistoryTracker(key);
  const auto& hb = sb.getItemHistoryTracker(key);
  // Equal sizes plus the at() lookups below prove the same set of users: at() throws for a user
  // that b lacks, and b has no room for an extra one.
  ASSERT_EQ(ha.size(), hb.size());
  for (const auto& [user, entries] : ha) {
    ASSERT_EQ(hb.at(user).size(), entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
      EXPECT_EQ(hb.at(user)[i].item, entries[i].item);
      EXPECT_EQ(hb.at(user)[i].timestamp, entries[i].timestamp);
    }
  }
  EXPECT_EQ(sb.machIndex()->getHashes(7), sa.machIndex()->getHashes(7));
  if (with_memory) {
    EXPECT_TRUE(sb.machMemory());
  } else {
    // A missing memory is reported by an exception, not by a null pointer.
    EXPECT_THROW(sb.machMemory(), std::exception);
  }
  EXPECT_EQ(b.delimiter(), a.delimiter());
  EXPECT_EQ(b.inputColumns(), a.inputColumns());
  EXPECT_EQ(b.labelColumns(), a.labelColumns());
  ASSERT_TRUE(b.textDataset());
  EXPECT_EQ(b.textDataset()->text_column, "doc");
  EXPECT_FALSE(b.textDataset()->label_delimiter);
  // The two transformations must remain separate objects after loading too; merging them would
  // make prediction record rows.
  EXPECT_NE(b.inputTransform(), b.constInputTransform());
}

std::string binaryOf(const Featurizer& featurizer) {
  std::ostringstream out;
  featurizer.saveStream(out);
  return out.str();
}

FeaturizerPtr fromBinary(const std::string& bytes) {
  std::istringstream in(bytes);
  return Featurizer::loadStream(in);
}

// The archive keeps the MACH memory and the binary form drops it; the rest compared in
// expectSameState must survive in both.
TEST(SavedFeaturizerTest, BothFormsKeepEverything) {
  auto featurizer = populated();
  auto archived = Featurizer::fromArchive(*featurizer->toArchive());
  expectSameState(*featurizer, *archived, /*with_memory=*/true);
  auto binary = fromBinary(binaryOf(*featurizer));
  expectSameState(*featurizer, *binary, /*with_memory=*/false);

  auto graph = std::make_shared<automl::GraphInfo>(2);
  graph->insertNode(4, {0.5f, 1.5f}, {1, 2});
  // The graph is tested in a state of its own. The column lists can stay empty because this
  // featurizer is saved and loaded but never applied.
  Featurizer with_graph(featurizer->inputTransform(),
                        featurizer->constInputTransform(),
                        featurizer->labelTransform(), {}, {}, ',',
                        std::make_shared<data::State>(graph), std::nullopt);
  for (const auto& loaded :
       {Featurizer::fromArchive(*with_graph.toArchive()),
        fromBinary(binaryOf(with_graph))}) {
    EXPECT_EQ(loaded->state()->graph()->neighbors(4),
              (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(loaded->state()->graph()->featureVector(4),
              (std::vector<float>{0.5f, 1.5f}));
    // An absent text dataset must come back absent, not as one with empty names.
    EXPECT_FALSE(loaded->textDataset());
  }
}

TEST(SavedFeaturizerTest, BinaryLayout) {
  auto featurizer = makeFeaturizer({{"doc", text()}, {"label", categorical(';')}});
  std::string bytes = binaryOf(*featurizer);
  // The text dataset closes the form: present, two names, a delimiter.
  std::string tail = std::string("\0", 1) + std::string("\x03\0\0\0\0\0\0\0doc", 11) +
                     std::string("\x05\0\0\0\0\0\0\0label", 13) + std::string("\0;", 2);
  // The tail is 1 + 11 + 13 + 2 = 27 bytes and the piece before it is 29, so at least 56 bytes are
  // needed. With fewer, the start position computed below would wrap around, being unsigned. The
  // explicit lengths in the tail literals matter as well: without them each string would end at
  // its first zero byte.
  ASSERT_GT(bytes.size(), tail.size() + 28);
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  // Before it, the delimiter, then a fresh state: its pointer record and
  // 24 zero bytes (no index, no vocabulary, no tracker, no graph).
  std::string state = bytes.substr(bytes.size() - tail.size() - 29, 29);
  // The 29 bytes split into the delimiter at 0, the pointer record at 1 to 4, and the zeros from 5
  // on. Byte 1 is not checked.
  EXPECT_EQ(state[0], ',');
  EXPECT_EQ(state.substr(2, 3), std::string("\0\0\x80", 3));
  EXPECT_EQ(state.substr(5), std::string(24, '\0'));
  // Loading and saving again must reproduce the bytes exactly, so nothing is lost or reordered on
  // the way.
  EXPECT_EQ(binaryOf(*fromBinary(bytes)), bytes);

  // Tries every proper prefix, from the empty stream to one that lacks just the last byte. The
  // length is printed on failure to show which cut was accepted.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    EXPECT_ANY_THROW(fromBinary(bytes.substr(0, cut))) << cut;
  }

  // Empty transformations or state are refused on loading.
  Featurizer no_state(featurizer->inputTransform(),
                      featurizer->constInputTransform(),
                      featurizer->labelTransform(), {}, {}, ',', nullptr,
                      std::nullopt);
  Featurizer no_label(featurizer->inputTransform(),
                      featurizer->constInputTransform(), nullptr, {}, {}, ',',
                      std::make_shared<data::State>(), std::nullopt);
  for (const Featurizer* empty : {&no_state, &no_label}) {
    expectMessages<std::runtime_error>(
        {{[&] { fromBinary(binaryOf(*empty)); },
          "A saved featurizer holds no transformation or no state."}});
  }
}

TEST(SavedFeaturizerTest, ArchiveKeys) {
  auto featurizer = makeFeaturizer({{"doc", text()}, {"label", categorical()}});
  auto archive = featurizer->toArchive();
  ASSERT_TRUE(archive->contains("text_dataset"));
  // A missing label delimiter is expressed by leaving the key out, so readers must test for it
  // before getting it.
  EXPECT_FALSE(archive->get("text_dataset")->contains("label_delimiter"));
  EXPECT_FALSE(Featurizer::fromArchive(*archive)->textDataset()->label_delimiter);

  // Rebuilds the top-level map without one key, leaving the archive intact for the next case.
  auto copy = [&](const std::string& dropped) {
    auto map = ar::Map::make();
    for (const auto& [key, node] : archive->map()) {
      if (key != dropped) map->set(key, node);
    }
    return map;
  };
  // Of the keys dropped here, "text_dataset" alone is optional; the other two raise an error that
  // names the missing key.
  EXPECT_FALSE(Featurizer::fromArchive(*copy("text_dataset"))->textDataset());
  expectMessages<std::out_of_range>(
      {{[&] { Featurizer::fromArchive(*copy("delimiter")); },
        "Map contains no value for key 'delimiter'."},
       {[&] { Featurizer::fromArchive(*copy("state")); },
        "Map contains no value for key 'state'."}});
  EXPECT_FALSE(makeFeaturizer({{"n", numerical()}, {"label", categorical()}})
                   ->toArchive()
                   ->contains("text_dataset"));
}

}  // namespace
}  // namespace velmora::automl
