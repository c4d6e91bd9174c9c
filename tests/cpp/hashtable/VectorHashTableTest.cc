/*
 * Checks a hash table that keeps labels in buckets, one range of buckets per table, with or
 * without a reservoir limit on each bucket. The tests insert labels with their hashes, then read
 * them back through queryVector or the bucket accessors. Its state also travels through two saved
 * forms: a keyed archive, which keeps the insertion total, and a cereal binary form, which keeps
 * the per-bucket counts but not the total. Altered copies of either form are made by replacing one
 * entry or one byte.
 */
#include "support/PointerStreams.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/hashtable/VectorHashTable.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <gtest/gtest.h>
#include <sstream>

namespace velmora::hashtable {
namespace {

using testing::queryVector;

TEST(VectorHashTable, KeepsEveryLabelInItemOrderWithoutReservoir) {
  VectorHashTable table(3, 4, std::nullopt, 1);
  const uint32_t n = 1000;
  std::vector<uint32_t> hashes(n * 3);
  // Each item owns three consecutive hashes, one per table, and all three equal the item's parity:
  // item 4 owns entries 12 to 14, all 0.
  for (uint32_t i = 0; i < n * 3; i++) hashes[i] = (i / 3) % 2;
  table.insertSequential(n, 0, hashes.data());
  // Results come in table order with duplicates kept: table 0 gives the 500 even items, table 1
  // the 500 odd ones and table 2 the even ones again.
  auto found = queryVector(table, {0, 1, 0});
  ASSERT_EQ(found.size(), 1500u);
  for (uint32_t i = 0; i < 500; i++) {
    EXPECT_EQ(found[i], 2 * i);
    EXPECT_EQ(found[500 + i], 2 * i + 1);
  }
  auto archive = table.toArchive();
  EXPECT_FALSE(archive->contains("reservoir_size"));
  const auto& offsets = archive->getAs<std::vector<uint64_t>>("bucket_offsets");
  // Three tables of four buckets need 12 start offsets plus a closing one, which equals the number
  // of stored labels.
  ASSERT_EQ(offsets.size(), 13u);
  EXPECT_EQ(offsets.back(), n * 3);
  EXPECT_FALSE(VectorHashTable::fromArchive(*archive)->reservoirSize());

  VectorHashTable fresh(2, 3, std::nullopt, 1);
  EXPECT_EQ(fresh.toArchive()->getAs<std::vector<uint64_t>>("bucket_offsets"),
            std::vector<uint64_t>(7, 0));
}

TEST(VectorHashTable, ReservoirReplacesOnlyWhenExactlyFull) {
  VectorHashTable table(1, 2, 1u, 4, 100);
  std::vector<uint32_t> labels = {5, 6, 7};
  std::vector<uint32_t> hashes = {1, 1, 1};
  // Label 5 fills the only slot, so 6 alone meets a full bucket and is counted.
  table.insert(2, labels.data(), hashes.data());
  // The first full-bucket insertion has m = 1 and takes slot 0.
  EXPECT_EQ(queryVector(table, {1}), std::vector<uint32_t>{6});
  EXPECT_EQ(table.insertionsPerBucket()[1], 1u);
  EXPECT_EQ(table.totalInsertions(), 1u);

  // Clearing empties the buckets but leaves the insertion counts as they were.
  table.clearTables();
  EXPECT_EQ(queryVector(table, {1}), std::vector<uint32_t>{});
  EXPECT_EQ(table.insertionsPerBucket()[1], 1u);

  // A bucket holding more than the reservoir (from a larger table's archive)
  // keeps appending.
  VectorHashTable big(1, 1, std::nullopt, 1);
  std::vector<uint32_t> zeros = {0, 0, 0};
  big.insert(3, labels.data(), zeros.data());
  auto saved = big.toArchive();
  auto map = ar::Map::make();
  for (const auto& [key, child] : saved->map()) map->set(key, child);
  map->set("reservoir_size", ar::value<uint64_t>(2));
  auto capped = VectorHashTable::fromArchive(*map);
  uint32_t extra = 9;
  // The bucket holds 3 labels against a limit of 2, so it is not exactly full and 9 is appended
  // instead of replacing a label.
  capped->insert(1, &extra, zeros.data());
  EXPECT_EQ(queryVector(*capped, {0}), (std::vector<uint32_t>{5, 6, 7, 9}));
}

TEST(VectorHashTable, BinaryFormDropsTheTotalButKeepsPerBucketCounts) {
  std::shared_ptr<HashTable<uint32_t>> table =
      std::make_shared<VectorHashTable>(2, 3, 2u, 8, 20);
  std::vector<uint32_t> hashes(40);
  // Each table spreads 20 items over three buckets, so every bucket meets six or seven labels with
  // room for two, and the total must be above zero.
  for (uint32_t i = 0; i < 40; i++) hashes[i] = i % 3;
  table->insertSequential(20, 0, hashes.data());
  auto& original = dynamic_cast<VectorHashTable&>(*table);
  ASSERT_GT(original.totalInsertions(), 0u);

  std::stringstream bytes;
  {
    ar::BinaryOutputArchive out(bytes);
    // Writing through the base pointer makes cereal store the registered type name, from which the
    // load below picks the derived class.
    out(table);
  }
  EXPECT_NE(bytes.str().find("velmora::hashtable::VectorHashTable"),
            std::string::npos);
  std::shared_ptr<HashTable<uint32_t>> loaded;
  {
    ar::BinaryInputArchive in(bytes);
    in(loaded);
  }
  auto& copy = dynamic_cast<VectorHashTable&>(*loaded);
  EXPECT_EQ(copy.totalInsertions(), 0u);
  EXPECT_EQ(copy.insertionsPerBucket(), original.insertionsPerBucket());
  EXPECT_EQ(copy.buckets(), original.buckets());
  EXPECT_EQ(copy.reservoirSize(), std::optional<uint64_t>(2));

  auto archived = VectorHashTable::fromArchive(*original.toArchive());
  EXPECT_EQ(archived->totalInsertions(), original.totalInsertions());
  EXPECT_EQ(archived->buckets(), original.buckets());

  // Sorting changes the buckets in place, so it has to follow the comparisons with both copies.
  original.sortBuckets();
  for (const auto& bucket : original.buckets()) {
    EXPECT_TRUE(std::is_sorted(bucket.begin(), bucket.end()));
  }
}

TEST(VectorHashTable, AnyNonzeroReservoirFlagMeansAbsent) {
  VectorHashTable table(2, 3, std::nullopt, 8, 5);
  std::stringstream bytes;
  {
    ar::BinaryOutputArchive out(bytes);
    table.save(out);
  }
  // num_tables (4 bytes), table_range (8), six empty buckets (8 + 6 x 8),
  // then the flag byte.
  const size_t flag = 4 + 8 + 8 + 6 * 8;
  ASSERT_EQ(bytes.str()[flag], 1);
  for (int value : {1, 2, 0x80, 0xff}) {
    std::string changed = bytes.str();
    changed[flag] = static_cast<char>(value);
    std::stringstream in_bytes(changed);
    // load fills an existing object, so the archive form supplies one first.
    auto loaded = VectorHashTable::fromArchive(*table.toArchive());
    ar::BinaryInputArchive in(in_bytes);
    loaded->load(in);
    EXPECT_EQ(loaded->reservoirSize(), std::nullopt) << value;
    EXPECT_EQ(loaded->buckets().size(), 6u);
  }
}

TEST(VectorHashTable, RefusesOffsetsThatDoNotFitTheLabels) {
  VectorHashTable table(1, 2, std::nullopt, 1);
  std::vector<uint32_t> labels = {1, 2};
  std::vector<uint32_t> hashes = {0, 1};
  table.insert(2, labels.data(), hashes.data());
  auto saved = table.toArchive();
  // Two buckets over two labels need three offsets that never decrease and end at 2. These are one
  // too short, past the labels in the middle, decreasing, and past the labels at the end.
  for (auto offsets :
       {std::vector<uint64_t>{0, 1}, std::vector<uint64_t>{0, 5, 2},
        std::vector<uint64_t>{0, 2, 1}, std::vector<uint64_t>{0, 1, 9}}) {
    auto map = ar::Map::make();
    for (const auto& [key, child] : saved->map()) {
      if (key != "bucket_offsets") map->set(key, child);
    }
    map->set("bucket_offsets", ar::value(offsets));
    EXPECT_THROW(VectorHashTable::fromArchive(*map), std::invalid_argument);
  }
  EXPECT_THROW(queryVector(table, {2}), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::hashtable
