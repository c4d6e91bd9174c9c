// The balancing-sample store: admission, replacement, draws and its archive.

#include <velmora/automl/RLHFSampler.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/MessageCases.h"

namespace velmora::automl {
namespace {

using tovel::testing::expectMessages;

// Indices must stay below 100 and labels below 10, the dimensions given here. The last two
// arguments cap the documents held and the samples kept for each.
RLHFSampler makeStore(uint64_t max_docs, uint64_t per_doc) {
  return RLHFSampler("idx", "val", "lab", "doc", 100, 10, max_docs, per_doc);
}

// The remainders keep a sample inside the dimensions of makeStore(): tag 31 gives index 31 and
// label 1. Tags below 100 have distinct indices, so a test can recognise a sample by its index.
BalancingSample sample(uint32_t tag) {
  return {{tag % 100}, {1.0f}, {tag % 10}};
}

std::map<uint32_t, size_t> rowsPerDoc(const data::ColumnMap& table) {
  std::map<uint32_t, size_t> counts;
  auto ids = table.getValueColumn<uint32_t>("doc");
  for (size_t i = 0; i < ids->numRows(); i++) counts[ids->value(i)]++;
  return counts;
}

TEST(RLHFSampler, DrawsSpreadOverDocuments) {
  auto store = makeStore(10, 5);
  auto empty = store.balancingSamplesForAssociate(0);
  EXPECT_EQ(empty.numRows(), 0u);
  for (const char* name : {"idx", "val", "lab", "doc"}) {
    EXPECT_TRUE(empty.containsColumn(name)) << name;
  }
  EXPECT_EQ(store.balancingSamples().numRows(), 0u);
  // Zero rows from an empty store is a valid request that still yields the four columns, whereas
  // asking for even one row throws.
  expectMessages<std::runtime_error>({
      {[&] { store.balancingSamplesForAssociate(1); },
       "upvote and associate mix in n_balancing_samples rows of the documents "
       "the model was trained or cold-started on, and it holds none: "
       "documents that were only introduced have none. Train or cold-start "
       "the model first, or give n_balancing_samples=0."},
  });

  for (uint32_t doc : {1u, 2u, 3u}) {
    for (uint32_t s = 0; s < 3; s++) store.addSample(doc, sample(doc * 10 + s));
  }
  std::vector<size_t> sizes;
  // Seven rows from three documents of three samples each come out as two from every document and
  // one extra.
  for (auto [doc, count] : rowsPerDoc(store.balancingSamplesForAssociate(7))) {
    sizes.push_back(count);
  }
  // Which document supplies the extra row is left open, so the counts are compared in sorted
  // order.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 3}));

  // Fewer than the documents: one row each from distinct documents.
  auto two = rowsPerDoc(store.balancingSamplesForAssociate(2));
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(store.balancingSamples().numRows(), 9u);
  EXPECT_EQ(store.totalBalancingSamples(), 9u);
}

TEST(RLHFSampler, AdmitsFirstDocumentsAndReplacesWithinTheCap) {
  auto store = makeStore(2, 2);
  // With room for two documents, 5 and 9 are admitted and 12 is turned away. Its second attempt
  // below fares no better, since the places are still taken.
  for (uint32_t doc : {5u, 9u, 12u}) store.addSample(doc, sample(doc));
  store.addSample(12, sample(1));
  store.addSample(5, sample(2));
  store.addSample(5, sample(3));  // replaces one of the two slots

  ASSERT_EQ(store.samples().size(), 2u);
  EXPECT_TRUE(store.samples().count(5));
  EXPECT_TRUE(store.samples().count(9));
  const auto& five = store.samples().at(5);
  ASSERT_EQ(five.size(), 2u);
  // Document 5 held indices 5 and 2 before index 3 arrived. Either may have been evicted, so both
  // slots are searched.
  bool newest_in = five[0].indices[0] == 3 || five[1].indices[0] == 3;
  EXPECT_TRUE(newest_in);

  store.clear();
  EXPECT_EQ(store.numDocuments(), 0u);
  EXPECT_EQ(store.balancingSamples().numRows(), 0u);

  expectMessages<std::invalid_argument>({
      {[] { makeStore(2, 0); },
       "The number of balancing samples per document must be at least 1."},
  });
}

TEST(RLHFSampler, AddsRowsOfATable) {
  auto store = makeStore(10, 10);
  data::ColumnMap table(data::ColumnMap::Columns{
      {"idx", data::ArrayColumn<uint32_t>::make({{1, 2}, {3}}, 100)},
      {"val", data::ArrayColumn<float>::make({{0.5f, 0.5f}, {1.0f}})},
      {"lab", data::ArrayColumn<uint32_t>::make({{4}, {5, 6}}, 10)},
      {"doc", data::ValueColumn<uint32_t>::make({7, 7}, 100)},
  });
  // Both rows carry document 7, so they join one list in table order and the second row's labels
  // sit at position 1.
  store.addSamples(table);
  ASSERT_EQ(store.samples().at(7).size(), 2u);
  EXPECT_EQ(store.samples().at(7)[1].labels, (std::vector<uint32_t>{5, 6}));

  // A label past the store's dimension fails every table that takes it.
  store.addSample(8, {{1}, {1.0f}, {10}});
  // Labels run from 0 to 9. addSample() accepts the 10, and the error appears only when a table is
  // built.
  EXPECT_ANY_THROW(store.balancingSamples());
  // Two rows from two documents means one from each, so the bad sample of document 8 is certain to
  // be drawn.
  EXPECT_ANY_THROW(store.balancingSamplesForAssociate(2));
  // Two table rows plus the bad sample make three: the failed draws removed nothing.
  EXPECT_EQ(store.totalBalancingSamples(), 3u);
}

}  // namespace
}  // namespace velmora::automl
