// Inference over several MACH models: parallel predictions and label probing
// over models (and shards) that share one label space.

#include <velmora/automl/python/OVEX.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>
#include <omp.h>

#include "MachFeedbackFixtures.h"
#include "core/MessageCases.h"

namespace velmora::automl::ovex {
namespace {

using testing::csvSource;
using testing::keyRows;
using testing::makeMach;
using testing::trainMach;
using tovel::testing::expectMessages;
using Models = std::vector<OVEXPtr>;

// One seed drives the random state, the hash index and the training rows. setSeed has to come
// before the model is built and trained, or the result would depend on what ran earlier.
OVEXPtr trainedMach(uint32_t hashes, uint32_t index_seed) {
  setSeed(index_seed);
  auto backend = makeMach(50, hashes, {{"mach_index_seed", index_seed}});
  trainMach(*backend, csvSource("multi.csv", keyRows(10, 20, index_seed)), 5);
  return std::make_shared<OVEX>(OVEXBackendPtr(std::move(backend)));
}

// Three one-hash models over the same ten classes, built once.
const Models& probes() {
  // Built on the first call and then shared by the tests in this process, so settings changed on
  // these models stay changed.
  static Models models = {trainedMach(1, 1), trainedMach(1, 2),
                          trainedMach(1, 3)};
  return models;
}

// An ordinary classifier without the MACH options, for the refusals.
OVEXPtr classifier() {
  ColumnDataTypes types = {{"text", std::make_shared<TextDataType>()},
                           {"label", std::make_shared<CategoricalDataType>()}};
  return std::make_shared<OVEX>(types, UserTemporalRelationships{}, "label", 4,
                                true, "d", 0, ',', std::nullopt, OptionMap{});
}

MapInputBatch queries() {
  MapInputBatch batch;
  for (uint32_t d = 0; d < 10; d++) {
    batch.push_back({{"text", "f2 key" + std::to_string(d)}});
  }
  return batch;
}

TEST(MultiMach, ParallelInferenceMatchesEachModel) {
  const auto& models = probes();
  auto batch = queries();
  // The second batch holds only the fifth query, so a batch of one row is covered as well.
  for (const auto& rows : {batch, MapInputBatch(1, batch[4])}) {
    auto results = OVEX::parallelInference(models, rows, false, 2);
    ASSERT_EQ(results.size(), models.size());
    for (size_t m = 0; m < models.size(); m++) {
      // Results come in the order of the models, and running them in parallel must not change a
      // single score.
      EXPECT_EQ(results[m],
                *models[m]->backend().machPredictions(rows, false, 2));
    }
  }
  // No models is a valid request here and gives an empty result, whereas label probing refuses it.
  EXPECT_TRUE(OVEX::parallelInference({}, batch, false, std::nullopt).empty());

  // The MACH model stands first, so checking only the first entry would miss the other.
  Models mixed = {models[0], classifier()};
  expectMessages<std::invalid_argument>({
      {[&] { OVEX::parallelInference(mixed, batch, false, std::nullopt); },
       "Cannot perform parallel inference on non mach model."},
  });
}

TEST(MultiMach, LabelProbingRefusals) {
  auto two_hashes = trainedMach(2, 4);
  // No text column: a forward pass would fail differently.
  MapInputBatch unreadable = {{{"other", "x"}}};
  // The last case has a valid first shard and an empty second one, so the shards after the first
  // must be checked too.
  expectMessages<std::invalid_argument>({
      {[&] { OVEX::labelProbeMultipleMach({}, queries(), false, std::nullopt); },
       "Atleast 1 model should be passed for decoding"},
      {[&] { OVEX::labelProbeMultipleMach({probes()[0], classifier()}, queries(), false, std::nullopt); },
       "Cannot perform decoding on non mach model."},
      {[&] { OVEX::labelProbeMultipleMach({probes()[0], two_hashes}, unreadable, false, std::nullopt); },
       "Cannot perform label probing for a mach model with more than 1 hash"},
      {[&] { OVEX::labelProbeMultipleShards({probes(), {}}, queries(), false, std::nullopt); },
       "Atleast 1 model should be passed for decoding"},
  });
}

// The same labels in the same order; a batch of one may round the last bit
// of an activation differently.
void expectSamePrediction(const OVEX::Prediction& a, const OVEX::Prediction& b) {
  // Fatal only within this helper: it returns before indexing past the shorter list, and the
  // calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(a[i].first, b[i].first);
    EXPECT_NEAR(a[i].second, b[i].second, 1e-5);
  }
}

TEST(MultiMach, LabelProbingIsRepeatableAcrossBatchesAndThreads) {
  const auto& models = probes();
  // The models get different counts, 3 and 5, so the size of the results shows whose setting is
  // used when the call passes none.
  models[0]->setDecodeParams(3, 5);
  models[1]->setDecodeParams(5, 5);
  auto batch = queries();

  auto all = OVEX::labelProbeMultipleMach(models, batch, false, std::nullopt);
  ASSERT_EQ(all.size(), batch.size());
  for (size_t i = 0; i < batch.size(); i++) {
    EXPECT_EQ(all[i].size(), 3u) << "k comes from the first model";
    auto one = OVEX::labelProbeMultipleMach(models, {batch[i]}, false,
                                            std::nullopt);
    expectSamePrediction(one.at(0), all[i]);
  }

  // The thread count is global to the following calls, so it is kept here and put back after the
  // two runs.
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  auto serial = OVEX::labelProbeMultipleMach(models, batch, false, 4);
  omp_set_num_threads(4);
  auto parallel = OVEX::labelProbeMultipleMach(models, batch, false, 4);
  omp_set_num_threads(threads);
  // Compared exactly, unlike the single-row runs: both calls use the same batch, so only the
  // thread count differs.
  EXPECT_EQ(serial, parallel);

  // The shards differ in size, three models against one, and each must give what probing its
  // models alone gives.
  auto shards = OVEX::labelProbeMultipleShards({models, {models[2]}}, batch,
                                               false, 4);
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_EQ(shards[0], parallel);
  EXPECT_EQ(shards[1],
            OVEX::labelProbeMultipleMach({models[2]}, batch, false, 4));
}

}  // namespace
}  // namespace velmora::automl::ovex
