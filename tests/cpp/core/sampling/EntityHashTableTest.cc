#include <velmora/core/sampling/EntityHashTable.h>
#include <velmora/core/sampling/MachIndex.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

namespace velmora::dataset::mach {
namespace {

using Reference = std::map<uint32_t, std::vector<uint32_t>>;

Reference contents(const EntityHashTable& table) {
  Reference seen;
  table.forEach([&](uint32_t entity, const uint32_t* values) {
    EXPECT_TRUE(seen.emplace(entity, std::vector<uint32_t>(
                                         values, values + table.width()))
                    .second);
  });
  return seen;
}

void expectSame(const EntityHashTable& table, const Reference& reference,
                uint32_t id_limit) {
  ASSERT_EQ(table.size(), reference.size());
  EXPECT_EQ(contents(table), reference);
  // Every lookup, present or not, lands where the reference says.
  for (uint32_t id = 0; id < id_limit; id++) {
    const uint32_t* found = table.find(id);
    auto it = reference.find(id);
    ASSERT_EQ(found != nullptr, it != reference.end()) << id;
    if (found) {
      EXPECT_EQ(std::vector<uint32_t>(found, found + table.width()),
                it->second);
    }
  }
}

// Random inserts and erases over a small id range keep probe runs long and
// make erasing from the middle of a run, wrapping past the end of the
// table and re-inserting an erased id common.
TEST(EntityHashTable, MatchesAMapUnderInsertEraseAndClear) {
  for (uint32_t width : {0u, 1u, 4u}) {
    EntityHashTable table(width);
    Reference reference;
    std::mt19937 gen(7 + width);
    constexpr uint32_t kIds = 300;
    for (int step = 0; step < 20000; step++) {
      uint32_t id = gen() % kIds;
      if (gen() % 3 == 0) {
        EXPECT_EQ(table.erase(id), reference.erase(id) == 1);
      } else if (!reference.count(id)) {
        std::vector<uint32_t> values(width);
        for (auto& v : values) v = gen() % 1000;
        table.insert(id, values.data());
        reference[id] = values;
      }
      if (step % 997 == 0) expectSame(table, reference, kIds);
    }
    expectSame(table, reference, kIds);
    table.clear();
    reference.clear();
    expectSame(table, reference, kIds);
    std::vector<uint32_t> values(width, 3);
    table.insert(4000000000u, values.data());
    EXPECT_NE(table.find(4000000000u), nullptr);
    EXPECT_EQ(table.size(), 1u);
  }
  EntityHashTable table(1);
  uint32_t free_marker = EntityHashTable::kFree;
  EXPECT_THROW(table.insert(1, &free_marker), std::invalid_argument);
  EXPECT_EQ(table.size(), 0u);
}

// The index keeps its buckets and lookups in step through erase, re-insert
// under new buckets, clear and a binary round trip.
TEST(EntityHashTable, MachIndexStaysConsistentAfterEraseInsertAndLoad) {
  MachIndex index(50, 3, 200);
  for (uint32_t e = 0; e < 200; e += 2) index.erase(e);
  for (uint32_t e = 0; e < 200; e += 4) index.insert(e, {e % 50, 1, 2});
  EXPECT_EQ(index.numEntities(), 150u);
  EXPECT_EQ(index.getHashes(8), (std::vector<uint32_t>{8, 1, 2}));
  EXPECT_FALSE(index.contains(6));
  for (uint32_t b = 0; b < 50; b++) {
    for (uint32_t e : index.entitiesInBucket(b)) {
      auto hashes = index.getHashes(e);
      EXPECT_NE(std::find(hashes.begin(), hashes.end(), b), hashes.end());
    }
  }
  std::string path = ::testing::TempDir() + "entity_hash_table_index.bin";
  index.save(path);
  auto loaded = MachIndex::load(path);
  std::remove(path.c_str());
  EXPECT_EQ(loaded->entityToHashes(), index.entityToHashes());
  EXPECT_EQ(loaded->getHashes(8), (std::vector<uint32_t>{8, 1, 2}));
  loaded->clear();
  EXPECT_EQ(loaded->numEntities(), 0u);
  EXPECT_FALSE(loaded->contains(8));
  loaded->insert(8, {4, 5, 6});
  EXPECT_EQ(loaded->getHashes(8), (std::vector<uint32_t>{4, 5, 6}));
}

}  // namespace
}  // namespace velmora::dataset::mach
