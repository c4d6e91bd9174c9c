// The balancing-sample store: admission, replacement, draws and its archive.

#include <velmora/automl/RLHFSampler.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/MessageCases.h"

namespace velmora::automl {
namespace {

using tovel::testing::expectMessages;

RLHFSampler makeStore(uint64_t max_docs, uint64_t per_doc) {
  return RLHFSampler("idx", "val", "lab", "doc", 100, 10, max_docs, per_doc);
}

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
  expectMessages<std::runtime_error>({
      {[&] { store.balancingSamplesForAssociate(1); },
       "Cannot call associate before training, coldstarting, or introducing "
       "documents."},
  });

  for (uint32_t doc : {1u, 2u, 3u}) {
    for (uint32_t s = 0; s < 3; s++) store.addSample(doc, sample(doc * 10 + s));
  }
  std::vector<size_t> sizes;
  for (auto [doc, count] : rowsPerDoc(store.balancingSamplesForAssociate(7))) {
    sizes.push_back(count);
  }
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
  for (uint32_t doc : {5u, 9u, 12u}) store.addSample(doc, sample(doc));
  store.addSample(12, sample(1));
  store.addSample(5, sample(2));
  store.addSample(5, sample(3));  // replaces one of the two slots

  ASSERT_EQ(store.samples().size(), 2u);
  EXPECT_TRUE(store.samples().count(5));
  EXPECT_TRUE(store.samples().count(9));
  const auto& five = store.samples().at(5);
  ASSERT_EQ(five.size(), 2u);
  bool newest_in =
      five[0].indices[0] == 3 || five[1].indices[0] == 3;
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
  store.addSamples(table);
  ASSERT_EQ(store.samples().at(7).size(), 2u);
  EXPECT_EQ(store.samples().at(7)[1].labels, (std::vector<uint32_t>{5, 6}));
}

TEST(RLHFSampler, ArchiveKeepsSamplesInSlotOrder) {
  auto store = makeStore(10, 4);
  for (uint32_t s = 0; s < 3; s++) store.addSample(4, sample(s));
  store.addSample(8, sample(7));

  std::stringstream bytes;
  ar::serialize(store.toArchive(), bytes);
  auto loaded = RLHFSampler::fromArchive(*ar::deserialize(bytes));
  EXPECT_EQ(loaded.maxDocs(), 10u);
  EXPECT_EQ(loaded.maxSamplesPerDoc(), 4u);
  ASSERT_EQ(loaded.samples().size(), 2u);
  for (const auto& [doc, list] : store.samples()) {
    const auto& other = loaded.samples().at(doc);
    ASSERT_EQ(other.size(), list.size());
    for (size_t i = 0; i < list.size(); i++) {
      EXPECT_EQ(other[i].indices, list[i].indices);
      EXPECT_EQ(other[i].values, list[i].values);
      EXPECT_EQ(other[i].labels, list[i].labels);
    }
  }
  // Both stores restart from the same generator state.
  auto a = store.balancingSamples();
  EXPECT_EQ(a.numRows(), loaded.balancingSamples().numRows());
}

// Saved data a later draw would fail on is refused when read.
TEST(RLHFSampler, RefusesDamagedArchives) {
  auto base = [](uint64_t per_doc, uint64_t doc_id,
                 std::vector<std::vector<uint32_t>> indices,
                 std::vector<std::vector<float>> values,
                 std::vector<std::vector<uint32_t>> labels) {
    auto map = ar::Map::make();
    for (const char* key : {"indices_col", "values_col", "labels_col",
                            "doc_ids_col"}) {
      map->set(key, ar::Value<std::string>::make(key));
    }
    map->set("indices_dim", ar::Value<uint64_t>::make(100));
    map->set("label_dim", ar::Value<uint64_t>::make(10));
    map->set("max_docs", ar::Value<uint64_t>::make(10));
    map->set("max_samples_per_doc", ar::Value<uint64_t>::make(per_doc));
    auto doc = ar::Map::make();
    doc->set("doc_id", ar::Value<uint64_t>::make(doc_id));
    doc->set("indices", ar::Value<decltype(indices)>::make(indices));
    doc->set("values", ar::Value<decltype(values)>::make(values));
    doc->set("labels", ar::Value<decltype(labels)>::make(labels));
    auto list = ar::List::make();
    list->append(doc);
    map->set("balancing_samples", list);
    return map;
  };
  expectMessages<std::invalid_argument>({
      {[&] { RLHFSampler::fromArchive(*base(0, 1, {{1}}, {{1}}, {{1}})); },
       "The number of balancing samples per document must be at least 1."},
      {[&] { RLHFSampler::fromArchive(*base(2, 1, {}, {}, {})); },
       "Invalid balancing samples: document 1 holds no sample or has an id "
       "out of range."},
      {[&] { RLHFSampler::fromArchive(*base(2, 1, {{100}}, {{1}}, {{1}})); },
       "Invalid balancing samples: a sample of document 1 exceeds the store's "
       "dimensions."},
      {[&] { RLHFSampler::fromArchive(*base(2, 1, {{1}}, {{1}}, {{10}})); },
       "Invalid balancing samples: a sample of document 1 exceeds the store's "
       "dimensions."},
  });
  EXPECT_THROW(RLHFSampler::fromArchive(*base(2, 1, {{1}, {2}}, {{1}}, {{1}})),
               std::out_of_range);
}

}  // namespace
}  // namespace velmora::automl
