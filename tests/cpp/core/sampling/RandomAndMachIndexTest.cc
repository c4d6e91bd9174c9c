/*
 * Checks how two neuron indexes pick the ids for a query: one reads a window out of a fixed random
 * order, the other takes the non-empty buckets of a MachIndex and tops them up. The start of the
 * window or of the top-up run comes from the bits of an input activation, so the tests recompute
 * that start themselves and compare ids. Queries go through activeIds; saved forms go through
 * toArchive and fromArchive, or through binaryRoundTrip.
 */
#include "support/PointerStreams.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/TovelVector.h>
#include <velmora/core/sampling/MachNeuronIndex.h>
#include <velmora/core/sampling/NeuronOrder.h>
#include <velmora/core/sampling/RandomSampler.h>
#include <velmora/hashing/HashUtils.h>
#include <velmora/utils/Random.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <set>
#include <sstream>

namespace velmora::tovel {
namespace {

using Ids = std::vector<uint32_t>;

Ids activeIds(const NeuronIndex& index, const TovelVector& input,
              uint32_t count, const TovelVector* labels = nullptr) {
  return testing::activeIds(index, input, count, labels);
}

// Converts the index to a base pointer before writing, so the archive has to record the concrete
// type's registered name, and reading through the base pointer has to rebuild that type from it.
template <typename T>
std::shared_ptr<NeuronIndex> binaryRoundTrip(std::shared_ptr<T> index,
                                             const char* name) {
  std::string bytes =
      testing::writePointer(std::shared_ptr<NeuronIndex>(std::move(index)));
  EXPECT_NE(bytes.find(name), std::string::npos);
  return testing::readPointer<NeuronIndex>(bytes);
}

TEST(RandomSampler, LabelsThenAWrappingWindow) {
  setSeed(3);
  RandomSampler sampler(10);
  const auto& order = sampler.randNeurons();
  // Ten distinct values in a set mean the order repeats no neuron, which the window checks below
  // depend on.
  EXPECT_EQ(std::set<uint32_t>(order.begin(), order.end()).size(), 10u);

  auto input = TovelVector::makeDenseVector({1.5f, 2.0f});
  uint32_t start = hashing::mixStart(floatBits(1.5f)) % 10;
  auto ids = activeIds(sampler, input, 10);
  // The window wraps through the remainder: with a start of 7 the ids would come from positions 7,
  // 8, 9, 0, 1 and so on.
  for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(ids[i], order[(start + i) % 10]);
  // Only the bits of the first activation matter.
  auto same_first = TovelVector::makeSparseVector({4}, {1.5f});
  EXPECT_EQ(activeIds(sampler, same_first, 10), ids);

  // A label inside the window is written again.
  auto labels = TovelVector::makeSparseVector({order[start]}, {1.0f});
  // Labels take the first places and the window fills the rest without looking for duplicates, so
  // a count of 3 gives one label and two window entries.
  auto with_label = activeIds(sampler, input, 3, &labels);
  EXPECT_EQ(with_label, (std::vector<uint32_t>{order[start], order[start],
                                               order[(start + 1) % 10]}));
  auto many = TovelVector::makeSparseVector({1, 2, 3, 4}, {1, 1, 1, 1});
  // With four labels and room for two, the labels are cut to the first two and the window adds
  // nothing.
  EXPECT_EQ(activeIds(sampler, input, 2, &many), (std::vector<uint32_t>{1, 2}));

  // Empty inputs and over-large requests neither crash nor read past the end.
  TovelVector empty;
  EXPECT_EQ(activeIds(sampler, empty, 4).size(), 4u);
  EXPECT_THROW(activeIds(sampler, input, 11), std::invalid_argument);
  // The query writes ids, so it needs a sparse output; a dense one is refused.
  TovelVector dense_output(3, /*is_dense=*/true, false);
  EXPECT_THROW(sampler.query(input, dense_output, nullptr),
               std::invalid_argument);
  // The start is a remainder by the number of neurons, which makes a sampler over zero neurons an
  // edge case of its own.
  RandomSampler none(0);
  EXPECT_TRUE(activeIds(none, input, 0).empty());

  std::ostringstream summary;
  sampler.summary(summary);
  EXPECT_EQ(summary.str(), "random");
}

TEST(RandomSampler, SavedFormsKeepTheOrder) {
  auto sampler = RandomSampler::make(40);
  auto restored = NeuronIndex::fromArchive(*sampler->toArchive());
  auto input = TovelVector::makeDenseVector({0.3f});
  ASSERT_TRUE(restored);
  // Equal inputs give equal starts, so equal ids here mean that the stored order survived, not
  // just its set of neurons.
  EXPECT_EQ(activeIds(*restored, input, 25), activeIds(*sampler, input, 25));
  auto loaded = binaryRoundTrip(sampler, "velmora::tovel::nn::RandomSampler");
  EXPECT_EQ(activeIds(*loaded, input, 25), activeIds(*sampler, input, 25));

  auto bad = ar::Map::make();
  bad->set("type", ar::value<std::string>("random_sampler"));
  // Not a permutation of 0 to 2: 0 appears twice and 5 is out of range for three entries.
  bad->set("rand_neurons", ar::value(std::vector<uint32_t>{0, 0, 5}));
  EXPECT_THROW(NeuronIndex::fromArchive(*bad), std::invalid_argument);
}

TEST(MachNeuronIndex, NonEmptyBucketsThenARunFromTheInput) {
  auto mach = std::make_shared<dataset::mach::MachIndex>(20, 1);
  for (uint32_t e = 0; e < 6; e++) mach->insert(e, {e * 3});  // 0,3,..,15
  MachNeuronIndex index(mach);
  auto input = TovelVector::makeDenseVector({0.75f});

  // At least count non-empty buckets: only those.
  for (uint32_t id : activeIds(index, input, 4)) {
    EXPECT_EQ(id % 3, 0u);
    EXPECT_LT(id, 18u);
  }

  // Fewer: all of them plus consecutive ids from a start set by the input.
  std::mt19937 reference(floatBits(0.75f));
  // The start is below 20 - 10, so a run of up to 10 consecutive ids ends below 20 and needs no
  // wrapping.
  uint32_t start = reference() % (20 - 10);
  std::set<uint32_t> expected = {0, 3, 6, 9, 12, 15};
  // The set ignores ids it already holds, so the run skips non-empty buckets: a start of 2 would
  // add 2, 4, 5 and 7.
  for (uint32_t id = start; expected.size() < 10; id++) expected.insert(id);
  auto ids = activeIds(index, input, 10);
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()), expected);
  // Bucket 19 cannot be in the expected set, as the run ends at 14 at the latest, so an unchanged
  // result shows that the label was not added.
  auto labels = TovelVector::makeSparseVector({19}, {1.0f});
  auto with_labels = activeIds(index, input, 10, &labels);
  EXPECT_EQ(std::set<uint32_t>(with_labels.begin(), with_labels.end()),
            expected);

  // The index is read afresh at every query.
  mach->erase(0);
  // Five non-empty buckets remain for a count of five, so no run is needed and bucket 0 must be
  // gone.
  auto after = activeIds(index, input, 5);
  EXPECT_EQ(std::set<uint32_t>(after.begin(), after.end()),
            (std::set<uint32_t>{3, 6, 9, 12, 15}));

  // Asking for every bucket, or with an empty input, still fills the output.
  auto all = activeIds(index, input, 20);
  EXPECT_EQ(std::set<uint32_t>(all.begin(), all.end()).size(), 20u);
  TovelVector empty;
  EXPECT_EQ(activeIds(index, empty, 12).size(), 12u);
  EXPECT_THROW(activeIds(index, input, 21), std::invalid_argument);
  EXPECT_THROW(MachNeuronIndex(nullptr), std::invalid_argument);
}

TEST(MachNeuronIndex, SavedForms) {
  auto mach = std::make_shared<dataset::mach::MachIndex>(30, 2, 10);
  auto index = MachNeuronIndex::make(mach);
  // The archive form keeps nothing but the type "none" and reads back as null; only the binary
  // form below carries the buckets.
  auto archive = index->toArchive();
  EXPECT_EQ(archive->map().size(), 1u);
  EXPECT_EQ(archive->getAs<std::string>("type"), "none");
  EXPECT_EQ(NeuronIndex::fromArchive(*archive), nullptr);

  auto loaded = std::dynamic_pointer_cast<MachNeuronIndex>(
      binaryRoundTrip(index, "velmora::tovel::nn::MachNeuronIndex"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->machIndex()->entityToHashes(), mach->entityToHashes());
  EXPECT_EQ(loaded->machIndex()->nonemptyBuckets(), mach->nonemptyBuckets());
  EXPECT_EQ(loaded->machIndex()->seed(), 341u);

  std::ostringstream summary;
  index->summary(summary);
  EXPECT_EQ(summary.str(), "mach_index");
  // Neither rebuilding nor autotuning may swap the index for another: the same shared MachIndex
  // must still be in place afterwards.
  index->buildIndex({1.0f}, 1, true);
  index->autotuneForNewSparsity(30, 4, 0.5f, false);
  EXPECT_EQ(index->machIndex(), mach);
}

}  // namespace
}  // namespace velmora::tovel
