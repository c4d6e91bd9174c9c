// MACH documents and labels: bucket choice from model output, introduction
// of documents and labels, and the index operations.

#include <velmora/core/sampling/MachNeuronIndex.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "MachFeedbackFixtures.h"
#include "core/MessageCases.h"

namespace velmora::automl::ovex {
namespace {

using testing::csvSource;
using testing::keyRows;
using testing::makeMach;
using testing::topClass;
using testing::trainMach;
using tovel::testing::expectMessages;
using Candidates = std::vector<OVEXMach::BucketCandidates>;
using Index = dataset::mach::MachIndex;

// One candidate list: the buckets with the given activations.
OVEXMach::BucketCandidates list(const std::vector<uint32_t>& buckets,
                                const std::vector<float>& activations) {
  // The activation is the first member of a pair and the bucket the second. A list of activations
  // that is too short throws std::out_of_range from at(); surplus activations are ignored.
  OVEXMach::BucketCandidates pairs;
  for (size_t i = 0; i < buckets.size(); i++) {
    pairs.emplace_back(activations.at(i), buckets[i]);
  }
  return pairs;
}

OVEXMach::BucketCandidates uniform(const std::vector<uint32_t>& buckets,
                                   float activation) {
  return list(buckets, std::vector<float>(buckets.size(), activation));
}

// The upper end is left out: range(10, 18) gives 10 to 17, eight ids. The result is empty when
// from is not below to.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> ids;
  for (uint32_t b = from; b < to; b++) ids.push_back(b);
  return ids;
}

// For comparisons in which the order of the chosen buckets does not matter. Repeated ids collapse
// into one.
std::set<uint32_t> asSet(const std::vector<uint32_t>& ids) {
  return {ids.begin(), ids.end()};
}

// Every bucket of the index with activation falling by id.
OVEXMach::BucketCandidates everyBucket(uint32_t buckets) {
  // With 50 buckets, bucket 0 scores 50 and bucket 49 scores 1. No two scores tie, so a choice by
  // activation prefers low ids and has one right answer.
  OVEXMach::BucketCandidates pairs;
  for (uint32_t b = 0; b < buckets; b++) {
    pairs.emplace_back(static_cast<float>(buckets - b), b);
  }
  return pairs;
}

TEST(MachBucketChoice, RefusalsInOrder) {
  Index index(20, 8);
  Candidates lists = {uniform(range(0, 8), 1.0f)};
  // All but the last call break two rules at once, since 9 random hashes are also more than the 8
  // of the index. The message that comes back therefore fixes the order of the checks: too few
  // buckets, too many buckets, then the random hashes.
  expectMessages<std::invalid_argument>({
      {[&] { OVEXMach::introduceLabelsHelper(index, lists, 7, 1, 9, false, false); },
       "Sampling from fewer buckets than num_hashes is not supported. If "
       "you'd like to introduce using fewer hashes, please reset the number "
       "of hashes for the index."},
      {[&] { OVEXMach::introduceLabelsHelper(index, lists, 21, 1, 9, false, false); },
       "Cannot sample more buckets than there are in the index."},
      {[&] { OVEXMach::introduceLabelsHelper(index, lists, 8, 1, 9, false, false); },
       "num_random_hashes cannot be greater than num hashes."},
  });
}

TEST(MachBucketChoice, CountBeatsActivationAndTiesGoByBucketId) {
  Index index(20, 8);
  // Every sample agrees on buckets 10..17: exactly those, by id on ties.
  Candidates agreeing = {uniform(range(10, 18), 1.0f),
                         uniform(range(10, 18), 1.0f)};
  EXPECT_EQ(OVEXMach::introduceLabelsHelper(index, agreeing, 8, 1, 0, false,
                                            false),
            range(10, 18));

  // Bucket 7 is in two lists with a small activation, bucket 8 in one with
  // a large one: 7 wins.
  auto seven = list(range(0, 8), {1, 1, 1, 1, 1, 1, 1, 0.1f});
  // Buckets 0 to 6 are in all three lists. Bucket 7 is in two with a total activation of 0.2, and
  // bucket 8 in one with 100, so a choice by summed activation would take 8 and a choice by count
  // takes 7.
  auto eight = uniform(range(0, 7), 1.0f);
  eight.emplace_back(100.0f, 8);
  auto chosen = OVEXMach::introduceLabelsHelper(index, {seven, seven, eight},
                                                8, 1, 0, false, false);
  EXPECT_EQ(asSet(chosen), asSet(range(0, 8)));
}

TEST(MachBucketChoice, LoadBalancingPrefersBucketsBelowTheLoad) {
  // Twelve classes with 8 hashes fill 96 places; over 50 buckets that is 1.92, which is reported
  // as 2. An index without buckets gives 0 instead of a division by zero.
  EXPECT_EQ(OVEXMach::expectedBucketLoad(10 + 2, 8, 50), 2u);
  EXPECT_EQ(OVEXMach::expectedBucketLoad(3, 8, 0), 0u);

  // Ten classes: buckets 0..7 hold two each, 40..47 hold eight each.
  Index index(50, 8);
  // With an expected load of 2, buckets 0 to 7 are not below it although they score best, and 40
  // to 47 are far above it. The best eight among the empty buckets are 8 to 15.
  for (uint32_t e = 0; e < 2; e++) index.insert(e, range(0, 8));
  for (uint32_t e = 2; e < 10; e++) index.insert(e, range(40, 48));
  auto chosen = OVEXMach::introduceLabelsHelper(
      index, {everyBucket(50)}, 50, OVEXMach::expectedBucketLoad(12, 8, 50), 0,
      true, false);
  EXPECT_EQ(chosen, range(8, 16));

  // Only two buckets are below the load: the rest come from the fullest
  // ones' best-scoring, emptiest buckets.
  Index small(10, 8);
  // Buckets 8 and 9 are empty and so below the load of 1; they come first. The six places left go
  // to buckets that hold one class each, and among those equals activation decides, giving 0 to 5.
  small.insert(0, range(0, 8));
  chosen = OVEXMach::introduceLabelsHelper(small, {everyBucket(10)}, 10, 1, 0,
                                           true, false);
  EXPECT_EQ(chosen, (std::vector<uint32_t>{8, 9, 0, 1, 2, 3, 4, 5}));

  // Random buckets are redrawn until one below the load comes up.
  for (uint32_t seed = 0; seed < 5; seed++) {
    setSeed(seed);
    // Three of the eight hashes are random and stand at the end of the result. Only buckets 8 and
    // 9 are below the load, so three draws must repeat one of them: a result may hold the same
    // bucket more than once.
    chosen = OVEXMach::introduceLabelsHelper(small, {everyBucket(10)}, 10, 1,
                                             3, true, false);
    ASSERT_EQ(chosen.size(), 8u);
    for (size_t i = 5; i < 8; i++) EXPECT_GE(chosen[i], 8u);
  }
}

TEST(MachBucketChoice, RandomBucketsRepeatUnderTheSameSeed) {
  Index index(100, 8);
  Candidates lists = {uniform(range(0, 8), 1.0f)};
  setSeed(3);
  // Two of the eight hashes are random, so six come from the candidates, 0 to 5 by id because all
  // tie, and the draws follow them. The seed is set again before each call because a call uses up
  // random numbers.
  auto first = OVEXMach::introduceLabelsHelper(index, lists, 8, 1, 2, false,
                                               false);
  setSeed(3);
  auto second = OVEXMach::introduceLabelsHelper(index, lists, 8, 1, 2, false,
                                                false);
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::vector<uint32_t>(first.begin(), first.begin() + 6),
            range(0, 6));

  // Sorted in, a drawn bucket gains one count: a candidate it hits moves
  // ahead; the rest of the first eight stay candidates or draws.
  setSeed(3);
  auto sorted =
      OVEXMach::introduceLabelsHelper(index, lists, 8, 1, 2, false, true);
  // Which buckets come out depends on the draws, so the size is what can be checked here.
  EXPECT_EQ(sorted.size(), 8u);
}

// ----------------------------------------------------------- introduction

// A model trained on many documents, shared by the introduction tests. It
// is trained until it knows its documents: with fewer epochs the output is
// still dominated by a few buckets that every text lights up, and introduced
// documents crowd into those same buckets.
OVEXMach& trainedModel() {
  // Built on first use and never freed, so that it outlasts the tests. They all add to this one
  // index: a test should compare with a count taken at its start, and introduce ids that no other
  // test uses, as the 5000s, 7000s and 8000s below do.
  static OVEXMach* backend = [] {
    setSeed(11);
    auto b = makeMach(1000, 4, {{"rlhf", true}});
    trainMach(*b, csvSource("train2000.csv", keyRows(2000, 3, 1)), 8, 0.02f, 128);
    return b.release();
  }();
  return *backend;
}

// An unseen document mixes the key words of three known ones. With only two,
// the model sometimes reads the text as one of them alone, so the new
// document takes that document's very buckets and ties with it.
std::string mixedText(uint32_t doc, uint32_t row) {
  // Document 5000 in row 0 reads "key1000 key1003 key1005 f0". The three key numbers depend on the
  // document alone, and the last word tells its rows apart.
  return "key" + std::to_string(doc % 2000) + " key" +
         std::to_string((doc * 7 + 3) % 2000) + " key" +
         std::to_string((doc * 13 + 5) % 2000) + " f" + std::to_string(row);
}

TEST(MachIntroduce, UnseenDocumentsPredictThemselves) {
  auto& backend = trainedModel();
  auto index = backend.machIndex();

  // The fixture knows the documents it was trained on.
  MapInputBatch keys;
  for (uint32_t d = 0; d < 2000; d++) {
    keys.push_back({{"text", "key" + std::to_string(d)}});
  }
  auto known = backend.predictImpl(keys, false, false, 1);
  uint32_t known_hits = 0;
  for (uint32_t d = 0; d < known.size(); d++) {
    // A prediction may be empty, so that is tested before its first entry is read. The comparison
    // adds 1 when the top class is the document itself.
    known_hits += !known[d].empty() && known[d][0].first == d;
  }
  // At least 1700 of the 2000 trained documents must be recognised. Introduction picks buckets
  // from the model's output, so a poorly trained model would make the later hit rate meaningless;
  // the test stops here in that case.
  ASSERT_GE(known_hits, 2000u * 85 / 100) << known_hits << " of 2000";

  uint64_t before = index->numEntities();
  std::string rows = "text,label\n";
  // The two rows of a document lie 200 rows apart in the file, so introduction has to gather them
  // by id and cannot rely on neighbouring rows.
  for (uint32_t r = 0; r < 2; r++) {
    for (uint32_t d = 5000; d < 5200; d++) {
      rows += mixedText(d, r) + "," + std::to_string(d) + "\n";
    }
  }
  backend.introduceDocuments(csvSource("new200.csv", rows), {}, {"text"},
                             std::nullopt, 0, false, true, true, false);
  // The 400 rows add 200 entities, one per document.
  EXPECT_EQ(index->numEntities(), before + 200);

  MapInputBatch own_texts;
  std::vector<uint32_t> expected;
  for (uint32_t r = 0; r < 2; r++) {
    for (uint32_t d = 5000; d < 5200; d++) {
      own_texts.push_back({{"text", mixedText(d, r)}});
      expected.push_back(d);
    }
  }
  // Asks with the very texts that were introduced. Of these 400, at least 360 must put their own
  // document first.
  auto predictions = backend.predictImpl(own_texts, false, false, 1);
  uint32_t hits = 0;
  for (size_t i = 0; i < predictions.size(); i++) {
    hits += !predictions[i].empty() && predictions[i][0].first == expected[i];
  }
  EXPECT_GE(hits, predictions.size() * 90 / 100)
      << hits << " of " << predictions.size();
}

TEST(MachIntroduce, RepeatedIdsOnceAndRefusalsChangeNothing) {
  auto& backend = trainedModel();
  auto index = backend.machIndex();
  uint64_t before = index->numEntities();
  // Id 7001 stands on two rows and counts once, so three rows add two entities.
  backend.introduceDocuments(
      csvSource("repeated.csv",
                "text,label\na b key7001,7001\nc key7001,7001\nkey7002,7002\n"),
      {}, {"text"}, std::nullopt, 0, false, true, true, false);
  EXPECT_EQ(index->numEntities(), before + 2);

  // Id 5 is one of the trained documents. Its buckets and the entity count are noted after the
  // introduction above, so that the refusals below can be shown to leave both unchanged.
  auto hashes_of_5 = index->getHashes(5);
  before = index->numEntities();
  MapInputBatch batch = {{{"text", "key5 f1"}}};
  expectMessages<std::invalid_argument>({
      {[&] { backend.introduceLabel(batch, uint32_t{5}, std::nullopt, 0, false, false); },
       "Manually adding a previously seen label: 5. Please use a new label "
       "for any new insertions."},
      {[&] { backend.introduceLabel(batch, std::string("x"), std::nullopt, 0, false, false); },
       "Invalid label 'x': the model takes whole numbers as labels, not text."},
      {[&] { backend.introduceLabel({}, uint32_t{9001}, std::nullopt, 0, false, false); },
       "Cannot introduce a class without any sample of it."},
      {[&] { backend.introduceDocument({{"text", "key9002"}}, {}, {"text"}, uint32_t{5}, std::nullopt, 0, false, false); },
       "Manually adding a previously seen label: 5. Please use a new label "
       "for any new insertions."},
  });
  EXPECT_EQ(index->numEntities(), before);
  EXPECT_EQ(index->getHashes(5), hashes_of_5);

  // An id already present refuses the whole file: the documents before it
  // are taken out again, and the file without it goes in.
  EXPECT_THROW(backend.introduceDocuments(
                   csvSource("stops.csv", "text,label\nkey7100,7100\nkey5,5\n"
                                          "key7101,7101\n"),
                   {}, {"text"}, std::nullopt, 0, false, true, true, false),
               std::invalid_argument);
  EXPECT_EQ(index->numEntities(), before);
  // Document 7100 stood before the refused row and must be gone again; the row for id 5 must not
  // have touched the buckets that id already had.
  EXPECT_FALSE(index->contains(7100));
  EXPECT_EQ(index->getHashes(5), hashes_of_5);
  // Besides loading the corrected file, this shows that 7100 is free again: a leftover entry would
  // be refused as previously seen.
  backend.introduceDocuments(
      csvSource("goes.csv", "text,label\nkey7100,7100\nkey7101,7101\n"), {},
      {"text"}, std::nullopt, 0, false, true, true, false);
  EXPECT_EQ(index->numEntities(), before + 2);
  EXPECT_EQ(index->getHashes(7100).size(), 4u);
}

TEST(MachIntroduce, LabelAndDocumentTakeTheirPredictedBuckets) {
  auto& backend = trainedModel();
  auto index = backend.machIndex();
  MapInputBatch batch = {{{"text", "brand new words"}},
                         {{"text", "brand new words again"}}};
  // Four buckets are asked for per row, as many as a class has in this index. Two rows give up to
  // eight different ones, and the new label must take its four from among them, so the prediction
  // is made before the label is added.
  auto predicted = backend.predictHashesImpl(batch, false, false, 4);
  backend.introduceLabel(batch, uint32_t{8000}, std::nullopt, 0, false, false);
  EXPECT_EQ(index->getHashes(8000).size(), 4u);
  for (uint32_t bucket : index->getHashes(8000)) {
    bool in_some = false;
    for (const auto& row : predicted) {
      in_some |= std::count(row.begin(), row.end(), bucket) > 0;
    }
    EXPECT_TRUE(in_some) << bucket;
  }
  // Here the column name goes into the first of the two column lists, where the other tests use
  // the second, and 6 is passed where they pass std::nullopt. The document still ends up with four
  // buckets.
  backend.introduceDocument({{"text", "another fresh document"}}, {"text"},
                            {}, uint32_t{8001}, 6, 0, false, false);
  EXPECT_EQ(index->getHashes(8001).size(), 4u);
}

// -------------------------------------------------------- index operations

TEST(MachIndexOperations, ForgetWarnsWhenNothingIsLeft) {
  auto backend = makeMach(50, 2);
  backend->trainBatch({{{"text", "a b"}, {"label", "4"}}}, 0.01f);
  // The string "4" is refused although class 4 is known, because this model's labels are numbers.
  // Both refusals must leave class 4 in place, or the warning below would not come from the last
  // call.
  expectMessages<std::invalid_argument>({
      {[&] { backend->forget(uint32_t{42}); }, "Unknown id 42: the model has not learned it (by training, cold-starting or introducing), or has forgotten it."},
      {[&] { backend->forget(std::string("4")); }, "Invalid label '4': the model takes whole numbers as labels, not text."},
  });
  ::testing::internal::CaptureStderr();
  // Class 4 is the one class the model was trained on, so forgetting it empties the index and sets
  // off the warning.
  backend->forget(uint32_t{4});
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "Warning. Every learned class has been forgotten. The model will "
            "currently return nothing on calls to evaluate, predict, or "
            "predictBatch.\n");
  EXPECT_EQ(backend->machIndex()->numEntities(), 0u);
}

// Tells whether the output layer picks its neurons through a MACH index. The output has to be
// computed by a fully connected layer, since the first cast is used without a check; the second
// gives null, and so false, when the layer holds another kind of index or none.
bool samplesFromIndex(OVEXMach& backend) {
  auto layer = std::dynamic_pointer_cast<tovel::FullyConnected>(
      backend.getModel()->outputs().front()->op());
  return static_cast<bool>(std::dynamic_pointer_cast<tovel::MachNeuronIndex>(
      layer->kernel()->neuronIndex()));
}

TEST(MachIndexOperations, ClearEmptiesIndexAndStore) {
  auto backend = makeMach(100, 4, {{"rlhf", true}});
  trainMach(*backend, csvSource("clear.csv", keyRows(10, 5, 3)), 2);
  backend->setMachSamplingThreshold(1.0f);
  // These two checks make sure there is something to clear; without them the checks after
  // clearIndex could pass on a model that never sampled from the index or stored anything.
  EXPECT_TRUE(samplesFromIndex(*backend));
  EXPECT_GT(backend->rlhfSampler()->totalBalancingSamples(), 0u);

  backend->clearIndex();
  // Fetched after the clearing, so the checks see the index the model uses now. Its shape of 100
  // buckets and 4 hashes must survive while its entries go.
  auto index = backend->machIndex();
  EXPECT_EQ(index->numEntities(), 0u);
  EXPECT_EQ(index->outputRange(), 100u);
  EXPECT_EQ(index->numHashes(), 4u);
  EXPECT_FALSE(samplesFromIndex(*backend));
  EXPECT_EQ(backend->rlhfSampler()->totalBalancingSamples(), 0u);
  EXPECT_EQ(backend->rlhfSampler()->numDocuments(), 0u);
  // With no class in the index, a prediction is an empty list and not an error.
  for (const auto& prediction :
       backend->predictImpl({{{"text", "key1"}}, {{"text", "key2"}}}, false,
                            false, std::nullopt)) {
    EXPECT_TRUE(prediction.empty());
  }
}

TEST(MachIndexOperations, GetAndSetShareTheLiveIndex) {
  auto backend = makeMach(50000, 2, {{"embedding_dimension", uint32_t{8}}},
                          1000);
  // Has the right number of hashes but 1000 buckets instead of the model's 50000, so the range is
  // what gets it refused.
  auto other = std::make_shared<Index>(1000, 2);
  auto current = backend->getIndex();
  expectMessages<std::invalid_argument>({
      {[&] { backend->setIndex(other); },
       "Output range mismatch in new index. Index output range should be "
       "50000 but provided an index with range = 1000."},
      {[&] { backend->setIndex(nullptr); }, "Cannot set a missing MACH index."},
  });
  // Both refused calls must leave the model with the same index object as before.
  EXPECT_EQ(backend->getIndex(), current);

  // The object handed out is the model's own index.
  current->insert(3, {10, 20});
  EXPECT_EQ(topClass(*backend, "anything"), 3u);

  auto same_range = std::make_shared<Index>(50000, 2);
  backend->setIndex(same_range);
  EXPECT_EQ(backend->getIndex(), same_range);
  // Inserted after setIndex, through the caller's own pointer: the model sees class 9 only if it
  // shares the object instead of holding a copy. Class 3 stayed behind in the replaced index, so 9
  // is the sole candidate.
  same_range->insert(9, {5, 6});
  EXPECT_EQ(topClass(*backend, "anything"), 9u);
}

}  // namespace
}  // namespace velmora::automl::ovex
