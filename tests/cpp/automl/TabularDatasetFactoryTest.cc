/*
 * Drives TabularDatasetFactory from construction through featurization, metadata updates, saving,
 * loading and the dataset loaders. Training batches write into histories that the inference
 * featurizer reads, so the order of calls decides what a later batch sees. The later tests turn a
 * factory into bytes and back, then check that the restored featurizers still share one set of
 * histories and metadata vectors. Comparisons between an original and a restored factory hold
 * because both are fed the same batches in the same order.
 */
#include <velmora/automl/TabularDatasetFactory.h>
#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/blocks/CategoricalBlock.h>
#include <velmora/dataset/blocks/UserCountHistoryBlock.h>
#include <velmora/utils/Random.h>

#include <core/MessageCases.h>
#include <support/LineSource.h>
#include <support/TempFiles.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cereal/types/memory.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::automl {
namespace {

using tovel::testing::expectMessages;

// Tests that need real files derive from this fixture; the base supplies write() and the _dir path
// they use.
class FactoryFiles : public velmora::testing::TempFiles {
 protected:
  // Describes a metadata file keyed by "id" with one feature column, "color". Nothing is read
  // here; the file is opened when a factory is constructed with this type, so it has to exist by
  // then.
  DataTypePtr withMetadata(const std::string& path) {
    return std::make_shared<CategoricalDataType>(
        std::nullopt, std::make_shared<CategoricalMetadataConfig>(
                          path, "id",
                          ColumnDataTypes{
                              {"id", std::make_shared<CategoricalDataType>()},
                              {"color", std::make_shared<CategoricalDataType>()}}));
  }

};

DataTypePtr categorical() { return std::make_shared<CategoricalDataType>(); }

// Each list becomes one label tensor, so count is the number of label tensors a training batch
// returns. The blocks read "target", which is why training samples carry that column.
std::vector<dataset::BlockList> labelLists(uint32_t count) {
  std::vector<dataset::BlockList> lists;
  for (uint32_t i = 0; i < count; i++) {
    lists.emplace_back(std::vector<dataset::BlockPtr>{
        std::make_shared<dataset::NumericalCategoricalBlock>(
            std::string("target"), 10)});
  }
  return lists;
}

// Copies the active indices and leaves the values out. The copy matters where a test keeps a
// result and then updates the stored vectors. The vector must be sparse, since the range starts at
// active_neurons.
std::vector<uint32_t> indices(const TovelVector& vector) {
  return {vector.active_neurons, vector.active_neurons + vector.len};
}

TEST_F(FactoryFiles, TrainingBatchesAndInputTypes) {
  TabularOptions options;
  options.input_dim = 1000;
  TabularDatasetFactory factory(
      {{"a", categorical()}, {"target", categorical()}}, {}, labelLists(2),
      {"target"}, options, false);
  dataset::MapInputBatch samples{{{"a", "x"}, {"target", "1"}},
                                 {{"a", "y"}, {"target", "2"}},
                                 {{"a", "z"}, {"target", "3"}}};
  // One input block list gives one input tensor, and the two label lists give two label tensors,
  // each with a row per sample.
  auto [inputs, labels] = factory.featurizeTrainingBatch(samples);
  ASSERT_EQ(inputs.size(), 1u);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(inputs[0]->dim(), 1000u);
  for (const auto& tensor : {inputs[0], labels[0], labels[1]}) {
    EXPECT_EQ(tensor->batchSize(), 3u);
  }
  EXPECT_EQ(factory.featurizeInputBatch(samples).size(), 1u);
  EXPECT_EQ(factory.featurizeInput(samples[0]).size(), 1u);
  // The excluded "target" is not an input column, which leaves "a" alone.
  EXPECT_EQ(factory.inputDataTypes().size(), 1u);
  EXPECT_EQ(factory.inputDataTypes().count("a"), 1u);
  EXPECT_TRUE(factory.histories().quantity_trackers.empty());

  // A loader over a file with a header yields inputs, then the labels.
  auto loader = factory.getLabeledDatasetLoader(
      std::make_shared<testing::LineSource>(
          std::vector<std::string>{"a,target", "x,1", "y,2"}),
      false);
  // Two data rows follow the header, so each dataset has length 2; the three datasets are one for
  // the inputs and two for the labels.
  auto datasets = loader->loadAll(10, false);
  ASSERT_EQ(datasets.size(), 3u);
  EXPECT_EQ(datasets[0]->len(), 2u);
  // An empty source has no header line to map columns from, so making the loader already fails.
  EXPECT_THROW(factory.getUnlabeledDatasetLoader(
                   std::make_shared<testing::LineSource>(
                       std::vector<std::string>{})),
               std::exception);
}

TEST_F(FactoryFiles, BadColumnFailsBeforeAnythingIsRecorded) {
  TabularDatasetFactory factory(
      {{"user", categorical()},
       {"item", categorical()},
       {"date", std::make_shared<DateDataType>()},
       {"target", categorical()}},
      {{"user", {TemporalConfig::categorical("item", 3)}}}, labelLists(1),
      {"target"}, TabularOptions(), false);
  // The first row is valid and the second misspells "item". If rows were recorded as they were
  // checked, the first would already be in the history when the second failed.
  dataset::MapInputBatch samples{
      {{"user", "u"}, {"item", "i"}, {"date", "2023-01-01"}, {"target", "1"}},
      {{"user", "u"}, {"itme", "i"}, {"date", "2023-01-02"}}};
  expectMessages<std::invalid_argument>(
      {{[&] { factory.featurizeTrainingBatch(samples); },
        "Input column name 'itme' not found in data_types."},
       {[&] { factory.featurizeInputBatch(samples); },
        "Input column name 'itme' not found in data_types."}});
  // Refers to the factory's own collection, so the same name shows it empty after the failures and
  // filled after the good batch.
  const auto& collection = factory.histories().item_history_collections.at(0);
  EXPECT_TRUE(collection->histories().empty());
  // With the bad row gone the same call succeeds and records one user, "u". This shows the earlier
  // failures left the factory usable.
  samples.pop_back();
  factory.featurizeTrainingBatch(samples);
  EXPECT_EQ(collection->histories().size(), 1u);
}

TEST_F(FactoryFiles, MetadataVectorsKeepTheLastRowOfAKey) {
  // "k1" appears twice, first red and then green. The later row replaces the earlier one, so three
  // rows give two vectors.
  std::string path = write("meta.csv", "id,color\nk1,red\nk2,blue\nk1,green\n");
  TabularOptions options;
  options.input_dim = 5000;
  TabularDatasetFactory factory({{"item", withMetadata(path)}, {"target", categorical()}},
                                {}, labelLists(1), {"target"}, options, false);
  ASSERT_EQ(factory.metadataVectors().size(), 1u);
  ASSERT_EQ(factory.metadataFeaturizers().size(), 1u);
  // Held by reference across the updates below, so the checks also show that updateMetadata
  // changes this object in place instead of swapping in a new one. Blocks that share the object
  // see the change.
  const auto& vectors = *factory.metadataVectors().at("item");
  EXPECT_EQ(vectors.dim, 5000u);
  ASSERT_EQ(vectors.vectors.size(), 2u);
  auto green = indices(vectors.vectors.at("k1"));
  EXPECT_NE(green, indices(vectors.vectors.at("k2")));

  // Featurized the same way, a row of green gives the stored vector.
  factory.updateMetadata("item", {{"id", "k3"}, {"color", "green"}});
  // Equal to the vector of "k1" although the ids differ, so the key column takes no part in the
  // features.
  EXPECT_EQ(indices(vectors.vectors.at("k3")), green);
  // Both rows carry the same key. Within a batch the last one wins too, so "k2" goes from blue to
  // green, not red.
  factory.updateMetadataBatch("item", {{{"id", "k2"}, {"color", "red"}},
                                       {{"id", "k2"}, {"color", "green"}}});
  EXPECT_EQ(indices(vectors.vectors.at("k2")), green);
  EXPECT_EQ(vectors.dim, 5000u);

  // "target" is a known column without metadata and "x" is not a column at all; both are refused
  // with the same wording.
  expectMessages<std::invalid_argument>(
      {{[&] { factory.updateMetadata("target", {}); },
        "'target' is an invalid column."},
       {[&] { factory.updateMetadata("x", {}); }, "'x' is an invalid column."}});
  // A row without its "id" has no key to be stored under. The lookup fails before an entry is
  // added, so the count stays at three: k1, k2 and k3.
  expectMessages<std::out_of_range>(
      {{[&] { factory.updateMetadata("item", {{"color", "blue"}}); },
        "unordered_map::at: key not found"}});
  EXPECT_EQ(vectors.vectors.size(), 3u);
}

TEST_F(FactoryFiles, MetadataFileFailures) {
  // The returned closure copies the path because it runs after build has returned, and captures
  // this to reach withMetadata.
  auto build = [&](const std::string& path) {
    return [this, path] {
      TabularDatasetFactory({{"item", withMetadata(path)}}, {}, {}, {},
                            TabularOptions(), false);
    };
  };
  expectMessages<std::invalid_argument>(
      {{build(write("empty.csv", "")), "Cannot read empty file."},
       {build(write("header.csv", "id,color\n")),
        "Did not find any data to load from the data source '" +
            (_dir / "header.csv").string() + "'."}});
  // A file that cannot be opened is a runtime_error, whereas a file that opens but holds no rows
  // is an invalid_argument, hence two lists.
  expectMessages<std::runtime_error>(
      {{build((_dir / "missing.csv").string()),
        "Unable to open input file '" + (_dir / "missing.csv").string() + "'"}});
}

}  // namespace
}  // namespace velmora::automl

namespace velmora::automl {
namespace {

std::string saved(const TabularDatasetFactory& factory) {
  std::ostringstream out(std::ios::binary);
  factory.save(out);
  return out.str();
}

std::shared_ptr<TabularDatasetFactory> reloaded(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  return TabularDatasetFactory::load(in);
}

// Gives the object's bytes in the host's own order, for spelling out expected archive contents. T
// must be trivially copyable, as the fixed-width integers used here are.
template <typename T>
std::string raw(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Flattens tensor by tensor and then row by row, keeping indices and no values. Equal results mean
// the same features fired in the same rows.
std::vector<std::vector<uint32_t>> rows(const tovel::TensorList& tensors) {
  std::vector<std::vector<uint32_t>> out;
  for (const auto& tensor : tensors) {
    for (size_t i = 0; i < tensor->batchSize(); i++) {
      out.push_back(indices(tensor->getVector(i)));
    }
  }
  return out;
}

TEST_F(FactoryFiles, SavedStateReloadsWithoutTheFiles) {
  std::string path = write("meta.csv", "id,color\nk1,red\nk2,blue\n");
  TabularDatasetFactory factory(
      {{"user", categorical()},
       {"item", withMetadata(path)},
       {"date", std::make_shared<DateDataType>()},
       {"target", categorical()}},
      {{"user", {TemporalConfig::categorical("item", 3, false, true)}}},
      labelLists(2), {"target"}, TabularOptions(), false);
  dataset::MapInputBatch samples{
      {{"user", "u"}, {"item", "k1"}, {"date", "2023-01-01"}, {"target", "1"}},
      {{"user", "u"}, {"item", "k2"}, {"date", "2023-01-02"}, {"target", "2"}}};
  // Done before saving so that the bytes hold a history of two entries and not an empty one.
  factory.featurizeTrainingBatch(samples);
  // The read-only twin leaves the recording to the metadata block: each row
  // enters the history once.
  EXPECT_EQ(factory.histories().item_history_collections.at(0)->histories().at(
                "u").size(),
            2u);
  std::string bytes = saved(factory);
  // With the metadata file deleted, a load that tried to read it again would fail, so the vectors
  // must come from the saved bytes.
  std::filesystem::remove(path);

  auto loaded = reloaded(bytes);
  // Hash-map entries may come back in another order, never other bytes.
  EXPECT_EQ(saved(*loaded).size(), bytes.size());
  EXPECT_EQ(loaded->metadataVectors().at("item")->vectors.size(), 2u);
  const auto& collection = loaded->histories().item_history_collections.at(0);
  for (const auto& featurizer :
       {loaded->labeledFeaturizer(), loaded->inferenceFeaturizer()}) {
    // The metadata twin is the last block of the input list, because the plain history block is
    // built before it.
    auto history = std::dynamic_pointer_cast<dataset::UserItemHistoryBlock>(
        featurizer->blockLists()[0].blocks.back());
    ASSERT_TRUE(history);
    // Pointer equality again: had loading made a copy per featurizer, rows recorded through the
    // labelled one would be missing at inference.
    EXPECT_EQ(history->itemHistoryCollection(), collection);
    EXPECT_EQ(history->itemMetadata(), loaded->metadataVectors().at("item"));
  }
  // Each factory records these two rows a second time, so their histories stay in step. Training
  // just one of them would make the inference comparison below differ.
  auto [inputs, labels] = loaded->featurizeTrainingBatch(samples);
  auto [expected_inputs, expected_labels] =
      factory.featurizeTrainingBatch(samples);
  EXPECT_EQ(labels.size(), 2u);
  EXPECT_EQ(rows(inputs), rows(expected_inputs));
  EXPECT_EQ(rows(labels), rows(expected_labels));
  EXPECT_EQ(rows(loaded->featurizeInputBatch(samples)),
            rows(factory.featurizeInputBatch(samples)));
}

TEST_F(FactoryFiles, SavedFormOfTheSmallestFactory) {
  TabularDatasetFactory factory({{"a", categorical()}, {"target", categorical()}},
                                {}, labelLists(1), {"target"},
                                TabularOptions(), false);
  std::string bytes = saved(factory);
  // The excluded set as stored: a count of 1, a length of 6 and the name, 8 + 8 + 6 = 22 bytes.
  std::string excluded = raw<uint64_t>(1) + raw<uint64_t>(6) + "target";
  // The options close the archive: 4 + 1 + 8 + 1 + 4 + 4 + 1 = 23 bytes. Adding, removing or
  // reordering a saved option changes this layout and makes this test fail.
  std::string options = raw<uint32_t>(15) + std::string(1, '\0') +
                        raw<uint64_t>(1) + "d" + raw<uint32_t>(0) +
                        raw<uint32_t>(100000) + ",";
  // Measured from the end, because the featurizers at the front vary in length.
  EXPECT_EQ(bytes.substr(bytes.size() - options.size()), options);
  EXPECT_EQ(bytes.substr(bytes.size() - options.size() - excluded.size(),
                         excluded.size()),
            excluded);
  // Four empty maps in a row, each stored as an eight-byte count of zero.
  EXPECT_NE(bytes.find(std::string(32, '\0')), std::string::npos);
  // Cuts the archive at every length from 0 to one byte short of complete. Each prefix has to
  // throw, so no truncated file loads as a smaller factory.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    EXPECT_ANY_THROW(reloaded(bytes.substr(0, cut))) << cut;
  }
  // Null featurizers, empty maps, types and set, default options.
  std::string nulls = raw<uint32_t>(0) + raw<uint32_t>(0) +
                      std::string(4 * 8, '\0') + raw<uint64_t>(0) +
                      raw<uint64_t>(0) + options;
  // Featurizers without any block list: the label count would wrap.
  std::ostringstream listless(std::ios::binary);
  {
    ar::BinaryOutputArchive archive(listless);
    auto empty = std::make_shared<dataset::TabularFeaturizer>(
        std::vector<dataset::BlockList>{}, true);
    // The same pointer fills both the labelled and the inference slot, so neither is null and
    // loading gets past the null check to the one for block lists.
    archive(empty, empty);
  }
  std::string rest = std::string(4 * 8, '\0') + raw<uint64_t>(0) +
                     raw<uint64_t>(0) + options;
  expectMessages<std::invalid_argument>(
      {{[&] { reloaded(nulls); },
        "A saved tabular factory lacks a featurizer or history."},
       {[&] { reloaded(listless.str() + rest); },
        "A saved tabular factory's labelled featurizer has no block lists."}});
}

// Looks in the first block list, which holds the inputs; the label lists come after it. Returns
// null if there is no count block, so callers assert before using the result.
dataset::UserCountHistoryBlockPtr countBlock(
    const TabularFeaturizerPtr& featurizer) {
  for (const auto& block : featurizer->blockLists().at(0).blocks) {
    if (auto count =
            std::dynamic_pointer_cast<dataset::UserCountHistoryBlock>(block)) {
      return count;
    }
  }
  return nullptr;
}

TEST_F(FactoryFiles, SharedTrackerIsSavedOnceAndStaysShared) {
  std::string path = (_dir / "factory.bin").string();
  // Midnight UTC on 2023-05-10, the day of the second training row, in seconds since the epoch.
  int64_t may_10 = 1683676800;
  std::vector<float> recorded;
  {
    TabularDatasetFactory factory(
        {{"user", categorical()},
         {"amount", std::make_shared<NumericalDataType>(std::make_pair(0.0, 9.0))},
         {"date", std::make_shared<DateDataType>()},
         {"target", categorical()}},
        {{"user", {TemporalConfig::numerical("amount", 2)}}}, labelLists(1),
        {"target"}, TabularOptions(), false);
    factory.featurizeTrainingBatch(
        {{{"user", "u"}, {"amount", "3"}, {"date", "2023-05-09"}, {"target", "1"}},
         {{"user", "u"}, {"amount", "4"}, {"date", "2023-05-10"}, {"target", "1"}}});
    recorded = factory.histories().quantity_trackers.at(0)->getHistory("u", may_10);
    // The stream closes at the end of this scope, so the file is complete before its size is read.
    // The factory is gone by then as well, so what follows relies on the file alone.
    std::ofstream out(path, std::ios::binary);
    factory.save(out);
  }
  // One value per day, oldest first: 3 for 9 May and 4 for 10 May.
  ASSERT_EQ(recorded, (std::vector<float>{3, 4}));
  // Two generations of the full-size sketch, written once for three owners.
  uint64_t cells = 2 * uint64_t{kTrackerHashes} * kTrackerBuckets * sizeof(float);
  auto size = std::filesystem::file_size(path);
  // The histories and both featurizers hold the tracker. A size above one copy of the cells but
  // below two shows that it was written once.
  EXPECT_GT(size, cells);
  EXPECT_LT(size, 2 * cells);

  std::ifstream in(path, std::ios::binary);
  auto loaded = TabularDatasetFactory::load(in);
  const auto& tracker = loaded->histories().quantity_trackers.at(0);
  auto labelled = countBlock(loaded->labeledFeaturizer());
  auto inference = countBlock(loaded->inferenceFeaturizer());
  ASSERT_TRUE(labelled && inference);
  EXPECT_EQ(labelled->tracker(), tracker);
  EXPECT_EQ(inference->tracker(), tracker);
  EXPECT_EQ(tracker->getHistory("u", may_10), recorded);
  // A row recorded through the labelled featurizer is what inference reads.
  loaded->featurizeTrainingBatch(
      {{{"user", "u"}, {"amount", "5"}, {"date", "2023-05-10"}, {"target", "1"}}});
  // The new 5 falls on 10 May and adds to the 4 already there, giving 9, while 9 May keeps its 3.
  EXPECT_EQ(inference->tracker()->getHistory("u", may_10),
            (std::vector<float>{3, 9}));
}

TEST_F(FactoryFiles, LoadersDrawSeedsAndReadChunksOfLines) {
  TabularDatasetFactory factory({{"a", categorical()}, {"target", categorical()}},
                                {}, labelLists(1), {"target"},
                                TabularOptions(), false);
  std::vector<std::string> lines{"a,target"};
  for (int i = 0; i < 3000; i++) {
    lines.push_back("x" + std::to_string(i) + "," + std::to_string(i % 10));
  }
  // Records the first two outputs for seed 11. A loader that draws one number leaves the generator
  // at second, and one that draws none leaves it at first.
  setSeed(11);
  uint32_t first = randomEngineDraw();
  uint32_t second = randomEngineDraw();
  struct Case {
    std::string what;
    std::function<void(dataset::DataSourcePtr)> make;
    uint32_t next;  // the generator's next output afterwards
  };
  for (const Case& c : std::vector<Case>{
           {"labelled", [&](auto s) { factory.getLabeledDatasetLoader(s, true); },
            second},
           {"labelled with config",
            [&](auto s) {
              factory.getLabeledDatasetLoader(s, true,
                                              dataset::DatasetShuffleConfig{1, 5});
            },
            first},
           {"unlabelled", [&](auto s) { factory.getUnlabeledDatasetLoader(s); },
            second}}) {
    // Each case starts from the same generator state and gets a fresh source, so neither draws nor
    // consumed lines carry over.
    setSeed(11);
    c.make(std::make_shared<testing::LineSource>(lines));
    EXPECT_EQ(randomEngineDraw(), c.next) << c.what;
  }

  // The header, then one featurization call of 2,048 lines.
  auto source = std::make_shared<testing::LineSource>(lines);
  auto loader = factory.getLabeledDatasetLoader(
      source, false, dataset::DatasetShuffleConfig{0, 1});
  // Creating the loader reads the header and no data rows.
  EXPECT_EQ(source->linesRead(), 1u);
  auto some = loader->loadSome(1, 1, false);
  ASSERT_TRUE(some);
  // One header line plus a chunk of 2,048 rows, although a single batch of one row was asked for.
  // The other 952 of the 3,000 rows remain unread.
  EXPECT_EQ(source->linesRead(), 2049u);
  EXPECT_EQ(some->at(0)->len(), 1u);
}

}  // namespace
}  // namespace velmora::automl
