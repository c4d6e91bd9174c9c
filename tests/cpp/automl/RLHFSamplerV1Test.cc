// The first generation's store of balancing vector pairs.

#include <velmora/automl/RLHFSamplerV1.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

namespace velmora::automl {
namespace {

TovelVector input(uint32_t id) {
  return TovelVector::makeSparseVector({id}, {1.0f});
}

TEST(RLHFSamplerV1, BalancedDrawsAndCaps) {
  RLHFSamplerV1 store(5, 3);
  for (uint32_t doc = 0; doc < 4; doc++) {
    for (uint32_t s = 0; s < 5; s++) {
      store.addSamples(doc, input(doc * 10 + s), input(doc));
    }
  }
  EXPECT_EQ(store.numDocuments(), 4u);
  for (const auto& [doc, list] : store.samples()) EXPECT_EQ(list.size(), 3u);

  // Ten from four documents: two each, and one more from two of them.
  std::map<uint32_t, int> per_doc;
  for (const auto& [in, label] : store.balancingSamplesForAssociate(10)) {
    per_doc[label.activeNeuronAtIndex(0)]++;
    EXPECT_EQ(in.activeNeuronAtIndex(0) / 10, label.activeNeuronAtIndex(0));
  }
  std::multiset<int> counts;
  for (const auto& [doc, count] : per_doc) counts.insert(count);
  EXPECT_EQ(counts, (std::multiset<int>{2, 2, 3, 3}));

  // Full: no new document and no replacement in the ones it holds.
  store.addSamples(8, input(88), input(8));
  auto before = store.samples().at(0).front().first.activeNeuronAtIndex(0);
  store.addSamples(9, input(99), input(9));
  for (int i = 0; i < 20; i++) store.addSamples(0, input(7), input(0));
  EXPECT_EQ(store.numDocuments(), 5u);
  EXPECT_EQ(store.samples().at(8).size(), 1u);
  EXPECT_EQ(store.samples().at(0).front().first.activeNeuronAtIndex(0), before);

  store.clear();
  EXPECT_EQ(store.numDocuments(), 0u);
  EXPECT_EQ(store.maxDocs(), 5u);
  EXPECT_TRUE(store.balancingSamplesForAssociate(0).empty());
  EXPECT_THROW(store.balancingSamplesForAssociate(1), std::runtime_error);
  EXPECT_THROW(RLHFSamplerV1(4, 0), std::invalid_argument);

  // A store that admits no document takes and draws nothing.
  RLHFSamplerV1 none(0, 3);
  none.addSamples(1, input(1), input(1));
  EXPECT_EQ(none.numDocuments(), 0u);
  EXPECT_THROW(none.balancingSamplesForAssociate(1), std::runtime_error);
}

}  // namespace
}  // namespace velmora::automl
