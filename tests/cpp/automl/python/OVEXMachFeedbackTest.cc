// MACH feedback: association samples, associate and upvote with balancing
// samples, the data-source variants and cold start with balancing samples.

#include <velmora/core/train/Callback.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>

#include "MachFeedbackFixtures.h"
#include "core/MessageCases.h"

namespace velmora::automl::ovex {
namespace {

using testing::csvSource;
using testing::keyRows;
using testing::makeMach;
using testing::quietOptions;
using testing::topClass;
using testing::trainMach;
using tovel::testing::expectMessages;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The message shared by the refusals below for a model that has no balancing-sample store.
const char* const kNoRlhf =
    "This model was not configured to support rlhf. Please pass {'rlhf': "
    "True} in the model options or call enable_rlhf().";

// Twenty documents, trained with the balancing-sample store on.
std::unique_ptr<OVEXMach> trainedTwenty(bool rlhf = true) {
  // The seed is set before the model is built, since both the starting weights and the order of
  // training draw on random numbers.
  setSeed(5);
  auto backend = makeMach(200, 4, {{"rlhf", rlhf}});
  trainMach(*backend, csvSource("twenty.csv", keyRows(20, 10, 1)), 10, 0.02f, 16);
  return backend;
}

// Checks the rows that associate trains on: each keeps the source text but is labelled with
// buckets predicted for the target text.
TEST(MachAssociate, SampleCountsAndBucketsComeFromTheTarget) {
  auto backend = trainedTwenty();
  Pairs pairs = {{"a", "key1"}, {"b", "key2"}, {"c", "key3"}};
  // Asks for four buckets per target with empty ones left out, the same restriction passed to
  // getAssociateSamples below. With different settings the two lists could not be compared.
  auto predicted = backend->predictHashesImpl(
      {{{"text", "key1"}}, {{"text", "key2"}}, {{"text", "key3"}}}, false,
      true, 4);
  // The three values lie below, at and above the model's four hashes. Asking for 10 gives no more
  // than 4 buckets per sample.
  for (uint32_t n_buckets : {1u, 4u, 10u}) {
    auto samples = backend->getAssociateSamples(pairs, n_buckets, 16, true);
    // Three pairs with 16 samples each give 48 rows, stored pair by pair: rows 0 to 15 belong to
    // the first pair and row 47 to the third, which is why s / 16 finds the pair.
    ASSERT_EQ(samples.size(), 48u);
    for (size_t s = 0; s < samples.size(); s++) {
      const auto& [text, buckets] = samples[s];
      EXPECT_EQ(text, pairs[s / 16].first);
      EXPECT_EQ(buckets.size(), std::min(n_buckets, 4u));
      // A subset of the target's buckets, in their predicted order.
      const auto& target = predicted[s / 16];
      // The position only moves forward, so one pass checks both membership and order. For a
      // target of 9, 4, 7, 2 the sample 4, 2 matches at positions 1 and 3, while 2, 4 runs off the
      // end after the 2 and fails.
      size_t at = 0;
      for (uint32_t bucket : buckets) {
        while (at < target.size() && target[at] != bucket) at++;
        EXPECT_LT(at, target.size()) << bucket;
      }
    }
  }
}

// Finds out how many rows associate trains on by counting optimizer steps for batch sizes around
// the expected total.
TEST(MachAssociate, DefaultsTrainAssociationAndBalancingRows) {
  auto backend = trainedTwenty();
  // The arithmetic below needs a store with at least 150 samples to draw from. Twenty documents
  // with ten rows each fill it with 200.
  ASSERT_EQ(backend->rlhfSampler()->totalBalancingSamples(), 200u);
  Pairs pairs = {{"a", "key1"}, {"b", "key2"}, {"c", "key3"}};
  const auto& model = backend->getModel();
  // 48 association rows and 150 balancing rows: one batch of 200 per epoch;
  // exactly 198 rows fit one batch of 198 but not of 197.
  for (auto [batch_size, steps] : std::vector<std::pair<size_t, uint32_t>>{
           {200, 3}, {198, 3}, {197, 6}}) {
    // The step counter keeps growing over the model's life, so each case looks at the difference.
    uint32_t before = model->trainSteps();
    backend->associate(pairs, 4, 16, 50, 0.001f, 3, true, batch_size);
    // Three epochs take one step each while all 198 rows fit in a batch. At 197 a single row is
    // left over and forms a second batch, so the count becomes 3 * 2 = 6.
    EXPECT_EQ(model->trainSteps() - before, steps) << batch_size;
  }
}

TEST(MachAssociate, AssociatedQueriesPredictTheirTargets) {
  auto backend = trainedTwenty();
  Pairs pairs;
  for (uint32_t d = 0; d < 20; d++) {
    std::string n = std::to_string(d);
    // Each source is made of three words that occur in no training row, so before associating
    // nothing ties it to its document.
    pairs.push_back({"zz" + n + " yy" + n + " xx" + n, "key" + n});
  }
  backend->associate(pairs, 4, 16, 50, 0.01f, 5, true, 200);
  uint32_t hits = 0;
  for (uint32_t d = 0; d < 20; d++) {
    // The target text of pair d is the key word of document d, so the loop index is the expected
    // class.
    hits += topClass(*backend, pairs[d].first) == d;
  }
  EXPECT_GE(hits, 18u);

  // Upvoting moves a text onto the class.
  backend->upvote({{"brand new phrase", 7u}}, 16, 50, 0.01f, 5, 200);
  EXPECT_EQ(topClass(*backend, "brand new phrase"), 7u);
}

// Checks which refusal wins when several apply, and that learned ids, a store and samples in it
// are separate conditions.
TEST(MachAssociate, RefusalsComeBeforeTraining) {
  auto with_store = trainedTwenty();
  auto without = trainedTwenty(false);
  auto empty_store = makeMach(200, 4, {{"rlhf", true}});
  // Training on a batch passed in directly teaches the model id 1 but leaves the store empty. The
  // model thus has feedback enabled, yet no balancing rows to mix in.
  empty_store->trainBatch({{{"text", "a"}, {"label", "1"}}}, 0.01f);

  auto parameters = with_store->getModel()->outputs().size();
  // An unknown id is reported first, even with zero samples requested and even on a model without
  // a store, which would otherwise give the message about rlhf.
  expectMessages<std::invalid_argument>({
      {[&] { with_store->upvote({{"x", 42u}}, 16, 50, 0.01f, 1, 200); },
       "Unknown id 42: the model has not learned it (by training, cold-starting or introducing), or has forgotten it."},
      {[&] { with_store->upvote({{"x", 42u}}, 0, 50, 0.01f, 1, 200); },
       "Unknown id 42: the model has not learned it (by training, cold-starting or introducing), or has forgotten it."},
      {[&] { without->upvote({{"x", 42u}}, 0, 50, 0.01f, 1, 200); },
       "Unknown id 42: the model has not learned it (by training, cold-starting or introducing), or has forgotten it."},
  });
  // The ids here are known, so the checks get as far as the store: first a model that has none,
  // then one whose store is empty while 50 balancing samples are asked for.
  expectMessages<std::runtime_error>({
      {[&] { without->upvote({{"x", 3u}}, 16, 50, 0.01f, 1, 200); }, kNoRlhf},
      {[&] { without->associate({{"x", "key3"}}, 4, 16, 50, 0.01f, 1, true, 200); },
       kNoRlhf},
      {[&] { empty_store->associate({{"x", "a"}}, 4, 16, 50, 0.01f, 1, true, 200); },
       "upvote and associate mix in n_balancing_samples rows of the documents "
       "the model was trained or cold-started on, and it holds none: "
       "documents that were only introduced have none. Train or cold-start "
       "the model first, or give n_balancing_samples=0."},
      {[&] { empty_store->upvote({{"x", 1u}}, 16, 50, 0.01f, 1, 200); },
       "upvote and associate mix in n_balancing_samples rows of the documents "
       "the model was trained or cold-started on, and it holds none: "
       "documents that were only introduced have none. Train or cold-start "
       "the model first, or give n_balancing_samples=0."},
  });
  EXPECT_EQ(with_store->getModel()->outputs().size(), parameters);
}

TEST(MachAssociate, MetricWarningsOnStandardError) {
  auto backend = trainedTwenty();
  auto data = csvSource("assoc.csv", keyRows(20, 2, 4));
  std::string line =
      "Warning: using precision/recall with associate_train can cause skewed "
      "results since the association samples may not have a true label.\n";
  // Metrics on buckets and the loss give no warning, as association rows do have bucket labels.
  // Metrics on true labels give one line each, so two of them give the line twice.
  for (const auto& [metrics, expected] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"loss", "hash_precision@5"}, ""},
           {{"precision@1", "recall@5"}, line + line}}) {
    ::testing::internal::CaptureStderr();
    auto history = backend
                       ->associateTrainDataSource(data, {{"q", "key2"}}, 4, 4,
                                                  0.01f, 1, metrics,
                                                  quietOptions())
                       .cast<py::dict>();
    // Reading the captured text also ends the capture, so it has to happen once per round before
    // the next one starts.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    EXPECT_TRUE(history.contains("train_" + metrics[0]));
  }
}

TEST(MachAssociate, StreamingIsRefusedBeforeAnythingChanges) {
  auto backend = trainedTwenty();
  // The ids start at 100, clear of the twenty documents already trained, so any of them entering
  // the index would show in the entity count.
  auto data = csvSource("stream.csv", keyRows(5, 2, 4, 100));
  auto options = quietOptions();
  // A limit on the batches held in memory is what asks for streaming, and it is the only thing
  // that makes the three calls below fail.
  options.max_in_memory_batches = 5;
  // Both counts are taken before the refused calls. If a call added ids or stored samples before
  // it looked at this option, they would differ afterwards.
  uint64_t entities = backend->machIndex()->numEntities();
  uint64_t stored = backend->rlhfSampler()->totalBalancingSamples();
  expectMessages<std::invalid_argument>({
      {[&] { backend->associateTrainDataSource(data, {{"q", "key2"}}, 4, 4, 0.01f, 1, {}, options); },
       "Streaming is not supported for associate_train/associate_cold_start. "
       "Please pass max_in_memory_batches=None."},
      {[&] { backend->associateColdStartDataSource(data, {}, {"text"}, {{"q", "key2"}}, 4, 4, 0.01f, 1, {}, options); },
       "Streaming is not supported for associate_train/associate_cold_start. "
       "Please pass max_in_memory_batches=None."},
      {[&] { backend->coldStartWithBalancingSamples(data, {}, {"text"}, 0.01f, 1, {}, {}, options, std::nullopt); },
       "Streaming is not supported for cold_start_with_balancing_samples. "
       "Please pass max_in_memory_batches=None."},
  });
  EXPECT_EQ(backend->machIndex()->numEntities(), entities);
  EXPECT_EQ(backend->rlhfSampler()->totalBalancingSamples(), stored);

  // Without streaming the new ids join the index.
  backend->associateTrainDataSource(data, {{"q", "key2"}}, 4, 4, 0.01f, 1, {},
                                    quietOptions());
  // The same file without the limit adds its five ids, which shows that the unchanged counts above
  // were due to the refusal and not to the data.
  EXPECT_EQ(backend->machIndex()->numEntities(), entities + 5);
}

// Counts finished batches across the whole training run. The test trains for one epoch, so the
// total is the number of batches in that epoch.
struct BatchCounter : tovel::callbacks::Callback {
  size_t batches = 0;
  void onBatchEnd() final { batches++; }
};

// Cold start adds as many balancing rows as the new data has, or the whole store if that is
// smaller. With 1000 stored samples, 100 new rows get 100 more, and 200 rows make 20 batches of
// 10. With 50 stored, 150 rows make 15 batches.
TEST(MachAssociate, ColdStartDrawsBalancingSamplesUpToTheDataSize) {
  // {stored docs, samples per doc, training rows per doc, batches of 10}
  for (auto [docs, per_doc, rows_per_doc, trained] :
       std::vector<std::tuple<uint32_t, uint32_t, uint32_t, size_t>>{
           {100, 10, 10, 20}, {50, 1, 2, 15}}) {
    auto backend = makeMach(
        200, 4,
        {{"rlhf", true},
         {"rlhf_balancing_docs", docs},
         {"rlhf_balancing_samples_per_doc", per_doc}});
    trainMach(*backend, csvSource("store.csv", keyRows(docs, rows_per_doc, 2)),
              1);
    uint64_t stored = backend->rlhfSampler()->totalBalancingSamples();
    // Each document has at least as many training rows as the store keeps for it, so the store is
    // full. In the second case it keeps one of the two rows per document.
    EXPECT_EQ(stored, docs * per_doc);

    // 100 rows of the stored documents: the store keeps its size.
    auto data = csvSource("cold.csv", keyRows(docs, 100 / docs, 3));
    // The row count per document is chosen so that both cases have 100 new rows: 100 documents
    // with one row, or 50 with two.
    auto counter = std::make_shared<BatchCounter>();
    backend->coldStartWithBalancingSamples(data, {}, {}, 0.01f, 1, {"loss"},
                                           {counter}, quietOptions(10),
                                           std::nullopt);
    // The new rows belong to documents whose places in the store are already taken, so its size
    // must stay the same.
    EXPECT_EQ(backend->rlhfSampler()->totalBalancingSamples(), stored);
    EXPECT_EQ(counter->batches, trained) << docs;
  }
  // This model was built without the rlhf option and has no store to draw from, so the call must
  // throw instead of training on the new rows alone.
  auto without = makeMach(200, 4);
  EXPECT_THROW(without->coldStartWithBalancingSamples(
                   csvSource("none.csv", keyRows(2, 1, 1)), {}, {}, 0.01f, 1,
                   {}, {}, quietOptions(), std::nullopt),
               std::runtime_error);
}

}  // namespace
}  // namespace velmora::automl::ovex
