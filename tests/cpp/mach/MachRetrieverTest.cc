/*
 * Tests a retriever that maps documents to buckets of a MACH index and trains a network to predict
 * those buckets. The first tests cover how a configuration becomes a model, losses, label columns
 * and cold-start transformations, and how buckets are predicted. The next one trains twice on the
 * same documents and watches the index. The last ones save a retriever, replace single nodes of
 * the saved tree, and check that a load either restores the links between model and index or
 * refuses with an exact message.
 */
#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/sampling/MachNeuronIndex.h>
#include <velmora/data/transformations/ColdStartTextAugmentation.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/VariableLengthColdStart.h>

#include <core/MessageCases.h>
#include <mach/MachTesting.h>
#include <support/PointerStreams.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace velmora::mach {
namespace {

using namespace testing;

std::shared_ptr<tovel::FullyConnected> outputOp(const MachRetriever& r) {
  // The output layer is the last operation in computation order. The cast gives null if that
  // operation is not fully connected, and the callers use the result without a check.
  return std::dynamic_pointer_cast<tovel::FullyConnected>(
      r.model()->computationOrder().back()->op());
}

TEST(MachRetrieverTest, OutputSparsityFollowsTheBucketCount) {
  // The neighbouring pairs pin both steps: 449 buckets are computed in full while 450 use 0.2, and
  // 19999 use 0.01 while 20000 use 0.005, which still holds at five million.
  const std::vector<std::pair<uint32_t, float>> table = {
      {449, 1.0f}, {450, 0.2f}, {19999, 0.01f}, {20000, 0.005f},
      {5000000, 0.005f}};
  for (const auto& [buckets, sparsity] : table) {
    EXPECT_EQ(automl::ovex::autotuneSparsity(buckets), sparsity) << buckets;
  }
  // Models are built just at the first step, to show that the output layer takes its sparsity from
  // the same function.
  for (uint32_t buckets : {449u, 450u}) {
    auto retriever = smallConfig(buckets).build();
    EXPECT_EQ(outputOp(*retriever)->kernel()->sparsity(),
              automl::ovex::autotuneSparsity(buckets));
  }
}

TEST(MachRetrieverTest, OutputActivationChoosesLossAndLabelFill) {
  struct Case {
    std::string activation;
    bool categorical;
    data::ValueFillType fill;
  };
  // The mixed-case names show that the activation is matched without regard to case. Softmax pairs
  // with categorical cross-entropy and bucket labels that sum to one; sigmoid pairs with binary
  // cross-entropy and labels of one each.
  for (const auto& c :
       {Case{"SoftMax", true, data::ValueFillType::SumToOne},
        Case{"Sigmoid", false, data::ValueFillType::Ones}}) {
    auto retriever = smallConfig().outputActivation(c.activation).build();
    const auto& loss = retriever->model()->losses().at(0);
    EXPECT_EQ(std::dynamic_pointer_cast<tovel::CategoricalCrossEntropy>(
                  loss) != nullptr,
              c.categorical);
    EXPECT_EQ(
        std::dynamic_pointer_cast<tovel::BinaryCrossEntropy>(loss) != nullptr,
        !c.categorical);
    // Label column 0 holds the buckets and follows the activation. Column 1 holds the document ids
    // and is filled with ones in both cases.
    EXPECT_EQ(retriever->labelColumns().at(0).value_fill_type, c.fill);
    EXPECT_EQ(retriever->labelColumns().at(1).value_fill_type,
              data::ValueFillType::Ones);
  }
}

TEST(MachRetrieverTest, BuildRefusesZeroHashes) {
  tovel::testing::expectMessages<std::invalid_argument>(
      {{[] { smallConfig(100, 0).build(); }, "Cannot have num_hashes=0."}});
}

TEST(MachRetrieverTest, BuildTwiceSharesNothing) {
  auto config = smallConfig();
  auto a = config.build();
  auto b = config.build();
  // These compare pointers: a build must create its own index and model, or training one retriever
  // would change the other.
  EXPECT_NE(a->index(), b->index());
  EXPECT_NE(a->model(), b->model());
}

// The plain augmentation is only reachable from C++: Python always passes a
// variable-length configuration.
TEST(MachRetrieverTest, ColdStartWithoutVariableLengthTakesThePlainRoad) {
  auto retriever = smallConfig().build();
  auto plain = retriever->coldStartTransformation({"title"}, {"body"},
                                                  std::nullopt, std::nullopt);
  EXPECT_NE(
      std::dynamic_pointer_cast<data::ColdStartTextAugmentation>(plain),
      nullptr);

  auto docs = data::ColumnMap(
      {{"title", data::ValueColumn<std::string>::make({"red apple", "blue sky"})},
       {"body", data::ValueColumn<std::string>::make(
                    {"apples grow on trees in the orchard every autumn",
                     "the sky is blue on a clear and cloudless day"})},
       {"id", data::ValueColumn<uint32_t>::make(
                  {4, 9}, std::numeric_limits<uint32_t>::max())}});
  MachColdStartOptions options;
  options.verbose = false;
  // Without a variable-length configuration coldstart has to use the plain augmentation checked
  // above.
  options.variable_length = std::nullopt;
  auto history = retriever->coldstart(stream({docs}), {"title"}, {"body"},
                                      0.01f, 2, {"loss"}, {}, options);
  // Two epochs give two loss entries, and cold start also has to enter both new ids in the index.
  EXPECT_EQ(history.at("train_loss").size(), 2u);
  EXPECT_TRUE(retriever->index()->contains(4));
  EXPECT_TRUE(retriever->index()->contains(9));
}

TEST(MachRetrieverTest, SpladeWithoutColumnsTakesThePlainRoad) {
  auto dir = std::filesystem::temp_directory_path() /
             ("mach_splade_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]",
                                    "[MASK]", "the", "cat"};
  {
    std::ofstream file(dir / "vocab.txt");
    for (const auto& token : vocab) file << token << "\n";
  }
  // The network's input and output both have one unit per vocabulary entry, here 7, so its outputs
  // can be read as token scores.
  auto input = tovel::Input::make(vocab.size());
  auto output =
      tovel::FullyConnected::make(vocab.size(), vocab.size(), 1.0f, "sigmoid")
          ->apply(input);
  auto model = tovel::Model::make(
      {input}, {output},
      {tovel::BinaryCrossEntropy::make(output, tovel::Input::make(vocab.size()))});
  model->save((dir / "model.bin").string());
  data::SpladeConfig splade((dir / "model.bin").string(),
                            (dir / "vocab.txt").string(), 2, std::nullopt,
                            false, 16);
  // The files are gone before the configuration is first used, so everything the steps below need
  // must have been read by its constructor.
  std::filesystem::remove_all(dir);

  auto retriever = smallConfig().build();
  // With neither strong nor weak columns there is no text to expand, so the SPLADE configuration
  // is ignored and the result is the bare variable-length step.
  auto empty = retriever->coldStartTransformation(
      {}, {}, data::VariableLengthConfig(), splade);
  EXPECT_NE(std::dynamic_pointer_cast<data::VariableLengthColdStart>(empty),
            nullptr);
  // One column is enough to bring the expansion in, and the result becomes a pipeline of three
  // steps.
  auto expanded = retriever->coldStartTransformation(
      {"title"}, {}, data::VariableLengthConfig(), splade);
  auto pipeline = std::dynamic_pointer_cast<data::Pipeline>(expanded);
  ASSERT_NE(pipeline, nullptr);
  EXPECT_EQ(pipeline->transformations().size(), 3u);
}

TEST(MachRetrieverTest, PredictBucketsTakesHashesOrFilledBuckets) {
  auto retriever = smallConfig(20, 2).build();
  retriever->index()->insert(1, {4, 9});
  auto queries = documents({"a query", "another query"}, {0, 0});

  // With no count given, each row has as many buckets as an entity has hashes, here 2.
  auto all = retriever->predictBuckets(queries, false, std::nullopt, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].size(), 2u);

  // Five buckets are requested but only 4 and 9 hold an entity, so each row stops at two instead
  // of being padded with empty buckets.
  auto filled = retriever->predictBuckets(queries, false, 5, true);
  for (const auto& row : filled) {
    EXPECT_EQ(row.size(), 2u);
    for (uint32_t bucket : row) {
      EXPECT_TRUE(bucket == 4 || bucket == 9);
    }
  }
  // The caller's table keeps its columns.
  EXPECT_FALSE(queries.containsColumn(MachRetriever::kInputIndices));
}

TEST(MachRetrieverTest, PredictBucketsPutsLargerBucketFirstOnTies) {
  // All weights zero: every bucket scores alike.
  auto retriever =
      smallConfig(10, 3).outputActivation("sigmoid").build();
  auto op = outputOp(*retriever);
  std::vector<float> zeros(size_t(op->dim()) * op->inputDim(), 0.0f);
  op->setWeights(zeros.data());
  auto buckets = retriever->predictBuckets(documents({"x"}, {0}), false,
                                           std::nullopt, false);
  // The best three of ten equal scores are the highest bucket numbers, in descending order. This
  // fixes the tie rule, so results do not depend on the order in which scores are visited.
  EXPECT_EQ(buckets.at(0), (std::vector<uint32_t>{9, 8, 7}));
}

}  // namespace
}  // namespace velmora::mach

namespace velmora::mach {
namespace {

using namespace testing;

TEST(MachRetrieverTrainingTest, NewIdsGetBucketsOnceAndKeepThem) {
  auto retriever = smallConfig(100, 7).build();
  // Id 2 occurs in both chunks with different text, so four rows must give three entities.
  auto docs = stream({documents({"one", "two"}, {1, 2}),
                      documents({"three", "two again"}, {3, 2})});
  // Zero epochs train nothing, yet the new ids must still be entered in the index.
  retriever->train(docs, 0.01f, 0, {}, {}, quiet());
  const auto& index = *retriever->index();
  ASSERT_EQ(index.numEntities(), 3u);
  std::vector<std::vector<uint32_t>> before;
  for (uint32_t id : {1u, 2u, 3u}) {
    // The hashes are copied here because index refers to the live object that the second training
    // could change.
    before.push_back(index.getHashes(id));
    EXPECT_EQ(before.back().size(), 7u);
  }
  retriever->train(docs, 0.01f, 1, {}, {}, quiet());
  for (uint32_t id : {1u, 2u, 3u}) {
    // Ids 1 to 3 were stored in order, so id - 1 finds each one's earlier buckets. Reassigning
    // them would invalidate what the network has learned for those documents.
    EXPECT_EQ(index.getHashes(id), before[id - 1]);
  }
}

}  // namespace
}  // namespace velmora::mach

namespace velmora::mach {
namespace {

using namespace testing;

TEST(MachRetrieverSavingTest, ArchiveHoldsItsKeysAndNoFreezeEpoch) {
  auto retriever = smallConfig().freezeHashTablesEpoch(1).build();
  auto archive = retriever->toArchive(false);
  std::set<std::string> keys;
  for (const auto& [key, node] : archive->map()) {
    keys.insert(key);
  }
  // The whole key set is compared, so a key added to or dropped from the archive fails here until
  // the list is changed too.
  EXPECT_EQ(keys,
            (std::set<std::string>{
                "state", "model", "text_column", "id_column", "text_transform",
                "id_to_buckets", "add_mach_memory_samples",
                "tovel_input_columns", "tovel_label_columns",
                "all_tovel_columns", "mach_sampling_threshold",
                "n_buckets_to_eval"}));
  EXPECT_EQ(archive->getAs<uint64_t>("n_buckets_to_eval"), 25u);

  std::stringstream bytes;
  ar::serialize(archive, bytes);
  // Loading goes through bytes, so the loaded retriever shares no nodes with the tree above. The
  // freeze epoch is not among the keys: the source still reports 1 and the loaded one reports
  // none.
  MachRetriever loaded(*ar::deserialize(bytes));
  EXPECT_EQ(retriever->freezeHashTablesEpoch(), 1u);
  EXPECT_FALSE(loaded.freezeHashTablesEpoch());
  EXPECT_EQ(loaded.textColumn(), "text");
  EXPECT_EQ(loaded.idColumn(), "id");
}

TEST(MachRetrieverSavingTest, SavedBucketCountIsCheckedBeforeTheIndexIsBuilt) {
  auto retriever = smallConfig(100).build();
  std::stringstream bytes;
  ar::serialize(retriever->toArchive(false), bytes);
  auto saved = ar::deserialize(bytes);
  // 4,000,000,000 buckets would take about 96 GB before any later check.
  auto damaged = velmora::testing::withNodeAt(
      *saved, {"state", "mach_index", "num_buckets"},
      ar::value<uint64_t>(4000000000));
  tovel::testing::expectMessages<std::invalid_argument>({
      {[&] { MachRetriever loaded(*damaged); },
       "The model's output dimension 100 does not match the 4000000000 "
       "buckets of the MACH index."},
  });
}

// The bytes of a saved retriever.
std::string savedBytes(const MachRetriever& retriever) {
  std::stringstream bytes;
  ar::serialize(retriever.toArchive(false), bytes);
  return bytes.str();
}

// The tree a load reads from them; a load takes its parameters out of the
// tree, so every load reads a tree of its own.
ar::ConstArchivePtr treeOf(const std::string& bytes) {
  std::stringstream input(bytes);
  return ar::deserialize(input);
}

TEST(MachRetrieverSavingTest, IdsAndBucketsPast32BitsAreRefusedAtLoad) {
  auto saved = savedBytes(*smallConfig(100, 3).build());
  // Builds a saved tree whose index holds exactly the given entities. Their lists have three
  // hashes to match the configuration, so that the size of a value is the only thing wrong.
  auto holding = [&](ar::MapU64VecU64 stored) {
    return velmora::testing::withNodeAt(
        *treeOf(saved), {"state", "mach_index", "entity_to_hashes"},
        ar::value(std::move(stored)));
  };
  tovel::testing::expectMessages<std::runtime_error>({
      // Cut to 32 bits it would load as id 5.
      {[&] {
         // 4294967301 is 2^32 + 5.
         MachRetriever loaded(*holding({{4294967301ull, {1, 2, 3}}}));
       },
       "MachIndex stores entity 4294967301, which is not a 32-bit id."},
      // Cut to 32 bits it would load as bucket 3.
      {[&] {
         // 4294967299 is 2^32 + 3, and bucket 3 would lie within the 100 buckets, so the check has
         // to come before any narrowing.
         MachRetriever loaded(*holding({{5, {1, 2, 4294967299ull}}}));
       },
       "MachIndex entity 5 has a hash outside the output range."},
  });
  // The largest 32-bit id and id 0 are both valid, so neither may be treated as a marker or
  // refused by the range check.
  MachRetriever loaded(*holding({{4294967295ull, {1, 2, 3}}, {0, {4, 5, 6}}}));
  EXPECT_EQ(loaded.index()->getHashes(4294967295u),
            (std::vector<uint32_t>{1, 2, 3}));
}

TEST(MachRetrieverSavingTest, DamagedColumnsAreRefusedAtLoad) {
  auto saved = savedBytes(*smallConfig(100, 3).build());
  auto list = [](std::vector<data::OutputColumns> columns) {
    return data::OutputColumns::toArchive(columns);
  };
  using Columns = data::OutputColumns;
  const std::string indices = MachRetriever::kInputIndices;
  const std::string values = MachRetriever::kInputValues;
  const std::string buckets = MachRetriever::kBuckets;
  const std::string inputs_message =
      "Saved tovel_input_columns do not name the columns '__input_indices__' "
      "and '__input_values__'.";
  const std::string labels_message =
      "Saved tovel_label_columns do not name the columns '__buckets__' and "
      "'id'.";
  struct Case {
    std::vector<std::string> path;
    ar::ConstArchivePtr node;
    std::string message;
  };
  // Each case replaces one node of a good save, so exactly one rule is broken. Number and order of
  // columns both count: swapped indices and values, a repeated input, a missing id label and
  // labels in reverse order are all refused.
  const std::vector<Case> cases = {
      {{"tovel_input_columns"}, list({}), inputs_message},
      {{"tovel_input_columns"},
       list({Columns(values, indices)}),
       inputs_message},
      {{"tovel_input_columns"},
       list({Columns(indices, values), Columns(indices, values)}),
       inputs_message},
      {{"text_transform", "dim"},
       ar::value<uint64_t>(9000),
       "Saved featurizer gives input tensor 0 (column '__input_indices__') "
       "dimension 9000, but the network's input 0 has dimension 5000."},
      {{"text_transform", "output_values"},
       ar::value<std::string>("__v__"),
       "Saved text_transform does not write column '__input_values__'."},
      {{"text_column"},
       ar::value<std::string>("body"),
       "Saved text_column 'body' names no column that text_transform "
       "reads."},
      {{"id_column"},
       ar::value<std::string>("doc"),
       "Saved id_column 'doc' names no column that id_to_buckets reads."},
      {{"id_to_buckets", "output_column"},
       ar::value<std::string>("__b__"),
       "Saved id_to_buckets does not write column '__buckets__'."},
      {{"tovel_label_columns"},
       list({Columns(buckets, data::ValueFillType::SumToOne)}),
       labels_message},
      {{"tovel_label_columns"},
       list({Columns("id", data::ValueFillType::Ones),
             Columns(buckets, data::ValueFillType::SumToOne)}),
       labels_message},
      {{"all_tovel_columns"},
       ar::value(std::vector<std::string>{indices, values, buckets}),
       "Saved all_tovel_columns do not list the input, bucket and id "
       "columns."},
  };
  for (const auto& c : cases) {
    // A fresh tree is parsed for each case, since a load takes parameters out of the tree it
    // reads.
    auto damaged = velmora::testing::withNodeAt(*treeOf(saved), c.path, c.node);
    tovel::testing::expectMessages<std::invalid_argument>(
        {{[&] { MachRetriever loaded(*damaged); }, c.message}});
  }
}

TEST(MachRetrieverSavingTest, SamplingFromTheIndexComesBackWithTheIndex) {
  auto retriever = smallConfig(100, 3).machSamplingThreshold(0.5f).build();
  // Two documents with three hashes each fill at most 6 of the 100 buckets, far below the
  // threshold of 0.5, so introducing them switches the output layer to sampling through the index.
  retriever->introduce(
      stream({documents({"red apples", "blue skies"}, {1, 2})}), {}, {"text"},
      true, std::nullopt, 0, true, false);
  auto sampling = outputOp(*retriever)->kernel();
  ASSERT_NE(std::dynamic_pointer_cast<tovel::MachNeuronIndex>(
                sampling->neuronIndex()),
            nullptr);

  MachRetriever loaded(*treeOf(savedBytes(*retriever)));
  auto layer = outputOp(loaded)->kernel();
  auto index =
      std::dynamic_pointer_cast<tovel::MachNeuronIndex>(layer->neuronIndex());
  ASSERT_NE(index, nullptr);
  // The restored layer must point at the loaded retriever's own index, not at a copy; otherwise
  // documents added after the load would never reach the sampling.
  EXPECT_EQ(index->machIndex(), loaded.index());
  EXPECT_EQ(layer->sparsity(), sampling->sparsity());

  // A layer that samples by its own hash tables keeps them.
  auto hashed = smallConfig(1000, 3).machSamplingThreshold(0.5f).build();
  MachRetriever reloaded(*treeOf(savedBytes(*hashed)));
  EXPECT_EQ(std::dynamic_pointer_cast<tovel::MachNeuronIndex>(
                outputOp(reloaded)->kernel()->neuronIndex()),
            nullptr);
  EXPECT_NE(outputOp(reloaded)->kernel()->neuronIndex(), nullptr);
}

}  // namespace
}  // namespace velmora::mach
