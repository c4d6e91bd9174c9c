#include "support/PointerStreams.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/hashtable/SampledHashTable.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>
#include <omp.h>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace velmora::hashtable {
namespace {

using testing::queryVector;

TEST(SampledHashTable, FillsSlotsInArrivalOrderThenSamples) {
  SampledHashTable table(1, 4, 8, 3);
  std::vector<uint32_t> labels = {10, 11, 12, 13};
  std::vector<uint32_t> hashes = {5, 5, 5, 5};
  // One item at a time keeps the arrival order independent of threads.
  for (size_t i = 0; i < 4; i++) table.insert(1, &labels[i], &hashes[i]);
  EXPECT_EQ(queryVector(table, {5}), labels);
  EXPECT_EQ(queryVector(table, {4}), std::vector<uint32_t>{});

  // A full bucket keeps at most reservoir_size labels and counts every
  // insertion.
  std::vector<uint32_t> more(100, 5);
  table.insertSequential(100, 1000, more.data());
  EXPECT_EQ(queryVector(table, {5}).size(), 4u);
  EXPECT_EQ(table.counters()[5], 104u);

  table.clearTables();
  EXPECT_EQ(queryVector(table, {5}), std::vector<uint32_t>{});
  uint32_t label = 77;
  table.insert(1, &label, &hashes[0]);
  EXPECT_EQ(queryVector(table, {5}), std::vector<uint32_t>{77});
}

TEST(SampledHashTable, RandomNumbersStartAtTheSecondEntry) {
  SampledHashTable table(2, 3, 4, 99, 50);
  Mt19937 gen(99);
  EXPECT_EQ(table.genRand()[0], 0u);
  EXPECT_EQ(table.genRand()[1], gen());
  EXPECT_EQ(table.genRand()[2], gen());
  EXPECT_EQ(table.maxElement(), 0u);

  // With a single random number (0) every insertion into a full bucket
  // replaces slot 0.
  SampledHashTable one(1, 2, 1, 1, 1);
  std::vector<uint32_t> zero = {0};
  for (uint32_t label : {1u, 2u, 3u, 4u}) one.insert(1, &label, zero.data());
  EXPECT_EQ(queryVector(one, {0}), (std::vector<uint32_t>{4, 2}));
  EXPECT_EQ(one.maxElement(), 4u);
}

TEST(SampledHashTable, QueriesVisitEveryTable) {
  SampledHashTable table(3, 4, 8, 1);
  std::vector<uint32_t> hashes = {1, 2, 3};
  uint32_t label = 6;
  table.insert(1, &label, hashes.data());
  EXPECT_EQ(queryVector(table, hashes), (std::vector<uint32_t>{6, 6, 6}));
  std::vector<uint32_t> counts(7, 0);
  table.queryByCount(hashes.data(), counts);
  EXPECT_EQ(counts[6], 3u);
  std::unordered_set<uint32_t> set;
  table.queryBySet(hashes.data(), set);
  EXPECT_EQ(set, (std::unordered_set<uint32_t>{6}));
  // Only the matching table's bucket answers.
  EXPECT_EQ(queryVector(table, {1, 0, 0}), std::vector<uint32_t>{6});

  std::vector<uint32_t> small(3, 0);
  EXPECT_THROW(table.queryByCount(hashes.data(), small), std::invalid_argument);
  EXPECT_THROW(queryVector(table, {8, 0, 0}), std::invalid_argument);
  std::vector<uint32_t> bad = {0, 9, 0};
  EXPECT_THROW(table.insert(1, &label, bad.data()), std::invalid_argument);
  EXPECT_EQ(table.counters()[0], 0u);  // nothing inserted before refusing
}

TEST(SampledHashTable, QueryUpToCountTakesAnAllowanceAndLearnsLabels) {
  SampledHashTable table(2, 4, 4, 1);
  std::vector<uint32_t> hashes = {1, 2};
  table.insertSequential(1, 10, hashes.data());
  table.insertSequential(1, 11, hashes.data());

  // count equals the labels given: no candidates, labels inserted everywhere.
  std::unordered_set<uint32_t> labels = {3};
  table.queryUpToCount(hashes.data(), labels, 1);
  EXPECT_EQ(labels, (std::unordered_set<uint32_t>{3}));
  EXPECT_EQ(queryVector(table, hashes),
            (std::vector<uint32_t>{10, 11, 3, 10, 11, 3}));

  // Allowance 1: the first label of the first bucket only; 3 was not
  // returned, so it is inserted once more.
  std::unordered_set<uint32_t> some = {3};
  table.queryUpToCount(hashes.data(), some, 2);
  EXPECT_EQ(some, (std::unordered_set<uint32_t>{3, 10}));
  EXPECT_EQ(table.counters()[1], 4u);

  // More labels than count: every bucket is taken whole; a label found in the
  // buckets is not inserted again.
  std::unordered_set<uint32_t> many = {3, 4, 5};
  table.queryUpToCount(hashes.data(), many, 1);
  EXPECT_EQ(many, (std::unordered_set<uint32_t>{3, 4, 5, 10, 11}));
  EXPECT_EQ(table.counters()[1], 6u);  // 4 and 5 are added
}

TEST(SampledHashTable, MissingLabelsOfManyItemsGoInAsItemByItem) {
  // Items share a few buckets, which overflow their reservoirs; some items
  // have nothing to insert. Enough insertions for the tables to be shared
  // out among threads.
  const uint64_t num_tables = 40, range = 8, reservoir = 3;
  const uint32_t items = 80;
  std::vector<std::vector<uint32_t>> hashes(items), missing(items);
  for (uint32_t i = 0; i < items; i++) {
    for (uint64_t t = 0; t < num_tables; t++) {
      hashes[i].push_back(
          static_cast<uint32_t>((i * 5 + t * 3 + i / 7) % range));
    }
    for (uint32_t k = 0; k < i % 4; k++) {
      missing[i].push_back(1000 + i * 10 + k);
    }
  }
  SampledHashTable one_by_one(num_tables, reservoir, range, 7);
  for (uint32_t i = 0; i < items; i++) {
    one_by_one.insertMissing(hashes[i].data(), missing[i]);
  }
  std::vector<const uint32_t*> hash_rows;
  std::vector<const std::vector<uint32_t>*> label_rows;
  for (uint32_t i = 0; i < items; i++) {
    hash_rows.push_back(hashes[i].data());
    label_rows.push_back(&missing[i]);
  }
  const int max_threads = omp_get_max_threads();
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    SampledHashTable together(num_tables, reservoir, range, 7);
    together.insertMissingInOrder(items, hash_rows.data(), label_rows.data());
    EXPECT_EQ(together.counters(), one_by_one.counters());
    EXPECT_EQ(together.data(), one_by_one.data());
  }
  omp_set_num_threads(max_threads);
}

TEST(SampledHashTable, ConcurrentInsertionsLoseNoCount) {
  SampledHashTable table(4, 8, 16, 5);
  const uint32_t n = 20000;
  std::vector<uint32_t> hashes(n * 4);
  for (uint32_t i = 0; i < n * 4; i++) hashes[i] = (i * 7) % 16;
  table.insertSequential(n, 0, hashes.data());
  uint64_t total = 0;
  for (uint32_t c : table.counters()) total += c;
  EXPECT_EQ(total, uint64_t{n} * 4);
  EXPECT_LT(table.maxElement(), n);
}

// Insertion as one thread performs it, item by item and table by table, on
// copies of the table's arrays.
void insertSerially(std::vector<uint32_t>& data, std::vector<uint32_t>& counters,
                    const std::vector<uint32_t>& gen_rand, uint64_t num_tables,
                    uint64_t range, uint64_t reservoir, uint32_t n,
                    uint32_t start, const std::vector<uint32_t>& by_item) {
  for (uint32_t i = 0; i < n; i++) {
    for (uint64_t t = 0; t < num_tables; t++) {
      uint64_t b = t * range + by_item[i * num_tables + t];
      uint32_t c = counters[b]++;
      uint64_t slot = c;
      if (c >= reservoir) {
        slot = gen_rand[c % gen_rand.size()] % (c + 1);
        if (slot >= reservoir) continue;
      }
      data[b * reservoir + slot] = start + i;
    }
  }
}

TEST(SampledHashTable, ParallelInsertionFillsBucketsAsASerialOneDoes) {
  // Over-full buckets, so that sampling past the reservoir is compared; fewer
  // tables than threads (tables cut into bucket ranges) and more; hashes item
  // by item and table by table; a second insertion on top of the first, and
  // one that clears the tables first. Full buckets take their slot from a
  // list by count up to 2^16 labels and a reservoir below 255, and compute
  // it past either.
  struct Shape {
    uint32_t n;
    uint64_t range, reservoir;
  };
  const int max_threads = omp_get_max_threads();
  for (Shape shape :
       {Shape{5000, 16, 8}, Shape{40000, 1, 8}, Shape{5000, 4, 300}}) {
    for (uint64_t num_tables : {1u, 3u, 40u}) {
      for (int threads : {1, 8}) {
        SCOPED_TRACE(std::to_string(shape.n) + " items in " +
                     std::to_string(shape.range) + " buckets of " +
                     std::to_string(shape.reservoir) + ", " +
                     std::to_string(num_tables) + " tables, " +
                     std::to_string(threads) + " threads");
        omp_set_num_threads(threads);
        const uint32_t n = shape.n;
        const uint64_t range = shape.range, reservoir = shape.reservoir;
        std::vector<uint32_t> by_item(n * num_tables), by_table(n * num_tables);
        for (uint32_t i = 0; i < n; i++) {
          for (uint32_t t = 0; t < num_tables; t++) {
            uint32_t h = (i * 31 + t * 7 + i / 13) % range;
            by_item[i * num_tables + t] = h;
            by_table[t * n + i] = h;
          }
        }
        // Fewer random numbers than a bucket's insertions, so that their
        // index wraps.
        SampledHashTable rows(num_tables, reservoir, range, 5, 97),
            tables(num_tables, reservoir, range, 5, 97);
        std::vector<uint32_t> data = rows.data(), counters = rows.counters();
        insertSerially(data, counters, rows.genRand(), num_tables, range,
                       reservoir, n, 100, by_item);
        rows.insertSequential(n, 100, by_item.data());
        tables.insertSequentialByTable(n, 100, by_table.data());
        EXPECT_EQ(rows.counters(), counters);
        EXPECT_EQ(rows.data(), data);
        EXPECT_EQ(tables.counters(), counters);
        EXPECT_EQ(tables.data(), data);

        insertSerially(data, counters, rows.genRand(), num_tables, range,
                       reservoir, n, 9000, by_item);
        rows.insertSequential(n, 9000, by_item.data());
        EXPECT_EQ(rows.counters(), counters);
        EXPECT_EQ(rows.data(), data);

        // Clearing first: the counters restart, the stale slots stay.
        std::fill(counters.begin(), counters.end(), 0u);
        insertSerially(data, counters, rows.genRand(), num_tables, range,
                       reservoir, n / 2, 20000, by_item);
        std::vector<uint32_t> half_by_table(n / 2 * num_tables);
        for (uint32_t i = 0; i < n / 2; i++) {
          for (uint32_t t = 0; t < num_tables; t++) {
            half_by_table[t * (n / 2) + i] = by_item[i * num_tables + t];
          }
        }
        rows.insertSequentialByTable(n / 2, 20000, half_by_table.data(),
                                     /* clear_first= */ true);
        EXPECT_EQ(rows.counters(), counters);
        EXPECT_EQ(rows.data(), data);
      }
    }
  }
  omp_set_num_threads(max_threads);
}

TEST(SampledHashTable, InsertionRefusesHashesOutsideTheRange) {
  SampledHashTable table(2, 4, 8, 1);
  std::vector<uint32_t> hashes = {1, 2, 3, 8};
  table.insertSequential(1, 7, hashes.data());
  auto counters = table.counters();
  EXPECT_THROW(table.insertSequentialByTable(2, 0, hashes.data(), true),
               std::invalid_argument);
  // Nothing was changed, not even by the clearing.
  EXPECT_EQ(table.counters(), counters);
  EXPECT_EQ(queryVector(table, {1, 2}), (std::vector<uint32_t>{7, 7}));
}

TEST(SampledHashTable, ArchiveAndBinaryFormsRoundTrip) {
  SampledHashTable table(2, 3, 8, 7, 100);
  std::vector<uint32_t> hashes(200);
  for (uint32_t i = 0; i < 200; i++) hashes[i] = i % 3;
  table.insertSequential(100, 0, hashes.data());
  ASSERT_GT(table.counters()[0], 3u);

  auto check = [&](const SampledHashTable& loaded) {
    EXPECT_EQ(loaded.data(), table.data());
    EXPECT_EQ(loaded.counters(), table.counters());
    EXPECT_EQ(loaded.genRand(), table.genRand());
    EXPECT_EQ(loaded.maxRand(), 100u);
    EXPECT_EQ(queryVector(loaded, {0, 1}), queryVector(table, {0, 1}));
  };
  std::stringstream bytes;
  ar::serialize(table.toArchive(), bytes);
  check(*SampledHashTable::fromArchive(*ar::deserialize(bytes)));

  std::stringstream stream;
  table.saveStream(stream);
  // Four sizes, then three arrays with their counts.
  EXPECT_EQ(stream.str().size(), 4 * 8 + 3 * 8 + (48 + 16 + 100) * 4u);
  check(*SampledHashTable::loadStream(stream));

  std::string path = ::testing::TempDir() + "sampled_table.bin";
  table.save(path);
  check(*SampledHashTable::load(path));
  std::remove(path.c_str());
  try {
    SampledHashTable::load(path);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to open input file '" + path + "'");
  }
}

TEST(SampledHashTable, RefusesInconsistentInput) {
  EXPECT_THROW(SampledHashTable(1, 0, 4, 1), std::invalid_argument);
  EXPECT_THROW(SampledHashTable(1, 4, 4, 1, 0), std::invalid_argument);

  SampledHashTable table(2, 3, 8, 7, 10);
  auto saved = table.toArchive();
  for (const char* key : {"data", "counters", "gen_rand"}) {
    auto map = ar::Map::make();
    for (const auto& [k, child] : saved->map()) {
      if (k != key) map->set(k, child);
    }
    map->set(key, ar::value(std::vector<uint32_t>{}));
    EXPECT_THROW(SampledHashTable::fromArchive(*map), std::invalid_argument)
        << key;
  }

  std::stringstream stream;
  table.saveStream(stream);
  std::string bytes = stream.str();
  for (size_t cut : {size_t{0}, size_t{20}, bytes.size() - 1}) {
    std::istringstream in(bytes.substr(0, cut));
    EXPECT_ANY_THROW(SampledHashTable::loadStream(in));
  }
  // A count that claims more elements than the stream holds.
  std::string huge = bytes;
  uint64_t claim = 1ull << 40;
  std::memcpy(&huge[32], &claim, 8);
  std::istringstream in(huge);
  EXPECT_ANY_THROW(SampledHashTable::loadStream(in));
}

}  // namespace
}  // namespace velmora::hashtable
