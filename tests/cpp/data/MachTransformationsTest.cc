/*
 * Checks how ids are turned into their bucket lists through a MachIndex, and how a bounded memory
 * stores rows by id and samples from them later. The index and the memory travel in a State, so a
 * transformation whose State lacks what it needs fails when applied, not when built. Batches stamp
 * a row's position into its indices, which lets a test tell exactly which rows were stored,
 * replaced or refused. Saved forms are checked by loading them again, partly from archives put
 * together by hand.
 */
#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/data/transformations/AddMachMemorySamples.h>
#include <velmora/data/transformations/MachLabel.h>
#include <velmora/data/transformations/MachMemory.h>
#include <velmora/data/transformations/State.h>

#include <core/MessageCases.h>
#include <data/BinaryRoundTrip.h>

#include <gtest/gtest.h>
#include <omp.h>
#include <cereal/types/polymorphic.hpp>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::data {
namespace {

using dataset::mach::MachIndex;
using tovel::testing::expectMessages;

// Ids 7 and 9 share bucket 3, so a test can see whether repeated buckets are kept. Id 12 is left
// out and serves as the unknown id.
std::shared_ptr<MachIndex> smallIndex() {
  auto index = std::make_shared<MachIndex>(100, 3);
  index->insert(7, {1, 2, 3});
  index->insert(9, {3, 40, 5});
  return index;
}

std::vector<uint32_t> rowOf(const ColumnMap& map, const std::string& name,
                            size_t r) {
  auto row = map.getArrayColumn<uint32_t>(name)->row(r);
  return {row.begin(), row.end()};
}

TEST(MachLabelTest, RowsBecomeTheirIdsBuckets) {
  State state(smallIndex());
  // Two ids, no id and a repeated id. Bucket lists are joined in id order without removing
  // duplicates, so row 0 becomes 1, 2, 3 followed by 3, 40, 5.
  ColumnMap rows({{"ids", TokenArrayColumn::make({{7, 9}, {}, {9, 9}})}});
  ColumnMap out = MachLabel("ids", "buckets").apply(rows, state);
  EXPECT_EQ(rowOf(out, "buckets", 0),
            std::vector<uint32_t>({1, 2, 3, 3, 40, 5}));
  EXPECT_TRUE(rowOf(out, "buckets", 1).empty());
  EXPECT_EQ(rowOf(out, "buckets", 2),
            std::vector<uint32_t>({3, 40, 5, 3, 40, 5}));
  // The dim is the bucket count of the index, not derived from the largest bucket in the output,
  // which is 40.
  EXPECT_EQ(out.getColumn("buckets")->dim(), std::optional<size_t>(100));

  // A token value column serves as rows of one id; the output may replace it.
  ColumnMap single({{"ids", TokenColumn::make({7}, std::nullopt)}});
  out = MachLabel("ids", "ids").apply(single, state);
  EXPECT_EQ(rowOf(out, "ids", 0), std::vector<uint32_t>({1, 2, 3}));
}

TEST(MachLabelTest, FailuresLeaveNoColumn) {
  State state(smallIndex());
  State empty;
  ColumnMap rows({{"ids", TokenArrayColumn::make({{7}, {12, 9}, {9}})}});
  // With no rows there is no id to look up, so a missing index or column has to be noticed before
  // any row is processed. The last case lacks both, and the column is reported first.
  ColumnMap no_rows({{"ids", TokenArrayColumn::make({})}});
  expectMessages<std::invalid_argument>({
      {[&] { MachLabel("ids", "b").apply(rows, state); },
       "Unknown id 12: the model has not learned it (by training, cold-starting or introducing), or has forgotten it."},
      {[&] { MachLabel("ids", "b").apply(no_rows, empty); },
       "Transformation state does not contain MachIndex."},
      {[&] { MachLabel("x", "b").apply(no_rows, empty); },
       "Unable to find column with name 'x'. The columns found are "
       "['ids']."},
  });
  EXPECT_FALSE(rows.containsColumn("b"));
  // A lookup that inserted a default entry would make id 12 look known afterwards.
  EXPECT_FALSE(state.machIndex()->entityToHashes().count(12));
}

TEST(MachLabelTest, ManyRowsAcrossThreads) {
  // Ids are taken modulo 50 to stay below the 50 given to the index. Row lengths cycle through 0
  // to 3, so some rows are empty.
  State state(std::make_shared<MachIndex>(64, 4, 50));
  std::vector<std::vector<uint32_t>> rows(3000);
  for (size_t r = 0; r < rows.size(); r++) {
    for (size_t k = 0; k < r % 4; k++) {
      rows[r].push_back((r * 7 + k) % 50);
    }
  }
  auto run = [&](int threads, std::vector<std::vector<uint32_t>> ids) {
    // The destructor puts the thread count back even when apply throws, as it does in the last
    // case of this test.
    struct Threads {
      int before = omp_get_max_threads();
      ~Threads() { omp_set_num_threads(before); }
    } restore;
    omp_set_num_threads(threads);
    ColumnMap map({{"ids", TokenArrayColumn::make(std::move(ids))}});
    auto out = MachLabel("ids", "b").apply(map, state);
    return std::dynamic_pointer_cast<TokenArrayColumn>(out.getColumn("b"))
        ->data();
  };
  auto single = run(1, rows);
  // Row 5 has 5 % 4 = 1 id, which is (5 * 7 + 0) % 50 = 35.
  EXPECT_EQ(single[5], state.machIndex()->getHashes(35));
  EXPECT_EQ(run(4, rows), single);
  // One bad id deep in the batch, run with four threads. An exception may not leave an OpenMP
  // parallel region, so a parallel loop has to catch it inside and raise it again afterwards for
  // the message to arrive here.
  rows[2777].push_back(999);
  expectMessages<std::invalid_argument>({
      {[&] { run(4, rows); }, "Unknown id 999: the model has not learned it (by training, cold-starting or introducing), or has forgotten it."},
  });
}

TEST(MachLabelTest, ArchiveAndBinaryFormsRoundTrip) {
  MachLabel label("in", "out");
  auto rebuilt = Transformation::fromArchive(*label.toArchive());
  ASSERT_NE(std::dynamic_pointer_cast<MachLabel>(rebuilt), nullptr);
  EXPECT_EQ(rebuilt->serialize(), label.serialize());

  // Goes through the base pointer, so the stream must record the concrete type for loading to
  // build a MachLabel again.
  TransformationPtr loaded = testing::binaryRoundTrip<Transformation>(
      std::make_shared<MachLabel>("in", "out"));
  ASSERT_NE(std::dynamic_pointer_cast<MachLabel>(loaded), nullptr);
  EXPECT_EQ(loaded->serialize(), label.serialize());
}

// Rows of (id cell, input indices dim, bucket dim); the indices of a row
// carry its position so stored samples can be told apart.
ColumnMap batch(const std::vector<std::vector<uint32_t>>& ids, uint32_t first,
                std::optional<size_t> indices_dim = 1000,
                std::optional<size_t> buckets_dim = 50) {
  std::vector<std::vector<uint32_t>> indices;
  std::vector<std::vector<float>> values;
  std::vector<std::vector<uint32_t>> buckets;
  // Row i gets index and value first + i. Its bucket i % 50 stays inside the default bucket dim.
  for (size_t i = 0; i < ids.size(); i++) {
    indices.push_back({first + uint32_t(i)});
    values.push_back({float(first + i)});
    buckets.push_back({uint32_t(i % 50)});
  }
  return ColumnMap({
      {"id", TokenArrayColumn::make(std::vector(ids))},
      {"idx", TokenArrayColumn::make(std::move(indices), indices_dim)},
      {"val", DecimalArrayColumn::make(std::move(values))},
      {"bkt", TokenArrayColumn::make(std::move(buckets), buckets_dim)},
  });
}

MachMemory memory(size_t max_ids, size_t max_per_id) {
  return MachMemory("idx", "val", "id", "bkt", max_ids, max_per_id);
}

std::vector<uint32_t> firstIndices(const MachMemory& mem, uint32_t id) {
  std::vector<uint32_t> out;
  // Keeps the stored order, which the replacement and archive tests rely on. An id that is not
  // stored makes at() throw instead of giving an empty result.
  for (const auto& sample : mem.samples().at(id)) {
    out.push_back(sample.input_indices.at(0));
  }
  return out;
}

TEST(MachMemoryTest, BoundsOnIdsAndSamples) {
  auto mem = memory(2, 2);
  mem.add(batch({{1}, {2}, {}, {4, 9}, {1}, {1}}, 0));
  // Row 2 has no id, row 3 would be a third id, rows 4 and 5 meet a full
  // memory.
  EXPECT_EQ(mem.samples().size(), 2u);
  // Id 1 has room for a second sample, yet rows 4 and 5 are dropped: with max_ids ids present, add
  // takes no further rows, even for an id it already holds.
  EXPECT_EQ(firstIndices(mem, 1), std::vector<uint32_t>({0}));
  EXPECT_EQ(firstIndices(mem, 2), std::vector<uint32_t>({1}));

  // Ten ids are allowed here, so the per-id limit is the one that acts. A row with several ids is
  // stored under its first, so 9 gets no entry.
  auto replacing = memory(10, 2);
  replacing.add(batch({{4, 9}, {4}, {4}}, 0));
  EXPECT_EQ(replacing.samples().count(9), 0u);
  auto kept = firstIndices(replacing, 4);
  ASSERT_EQ(kept.size(), 2u);
  // The third sample entered in place of one of the first two.
  EXPECT_TRUE(kept == std::vector<uint32_t>({2, 1}) ||
              kept == std::vector<uint32_t>({0, 2}));
}

TEST(MachMemoryTest, SamplingSpreadsRowsOverIds) {
  auto mem = memory(10, 5);
  // Asking for zero rows gives no value even on an empty memory, while asking for one row from it
  // is an error.
  EXPECT_FALSE(mem.sampleAssociateSamples(0).has_value());
  expectMessages<std::runtime_error>({
      {[&] { mem.sampleAssociateSamples(1); },
       "upvote and associate mix in n_balancing_samples rows of the documents "
       "the model was trained or cold-started on, and it holds none: "
       "documents that were only introduced have none. Train or cold-start "
       "the model first, or give n_balancing_samples=0."},
  });

  // Id 3 has two samples, but rows are shared out by id, not by sample. For n = 5 that is 5 / 3 =
  // 1 row per id, with 5 % 3 = 2 ids getting one more; n = 7 gives two rows per id and one extra.
  mem.add(batch({{1}, {2}, {3}, {3}}, 0));
  for (auto [n, per_id_min] :
       {std::pair<size_t, size_t>{5, 1}, {3, 1}, {7, 2}}) {
    auto out = mem.sampleAssociateSamples(n);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->numRows(), n);
    std::map<uint32_t, size_t> counts;
    auto ids = out->getValueColumn<uint32_t>("id");
    for (size_t r = 0; r < n; r++) {
      counts[ids->value(r)]++;
    }
    ASSERT_EQ(counts.size(), 3u);
    size_t extra = 0;
    for (auto [id, count] : counts) {
      EXPECT_TRUE(count == per_id_min || count == per_id_min + 1);
      extra += count - per_id_min;
    }
    EXPECT_EQ(extra, n % 3);
    EXPECT_EQ(out->getColumn("idx")->dim(), std::optional<size_t>(1000));
    EXPECT_EQ(out->getColumn("bkt")->dim(), std::optional<size_t>(50));
    EXPECT_EQ(out->getColumn("id")->dim(), std::optional<size_t>(4294967295u));
  }

  // Fewer rows than ids: distinct ids, one row each.
  auto five = memory(10, 5);
  five.add(batch({{1}, {2}, {3}, {4}, {5}}, 0));
  auto out = five.sampleAssociateSamples(2);
  auto ids = out->getValueColumn<uint32_t>("id");
  EXPECT_NE(ids->value(0), ids->value(1));

  // One sample, three rows: three copies of it.
  auto one = memory(10, 5);
  one.add(batch({{8}}, 42));
  out = one.sampleAssociateSamples(3);
  for (size_t r = 0; r < 3; r++) {
    EXPECT_EQ(rowOf(*out, "idx", r), std::vector<uint32_t>({42}));
  }
}

TEST(MachMemoryTest, DimChecksRefuseTheWholeBatch) {
  // A missing dim stays open until a batch brings one: the first batch leaves it unset, the second
  // sets it to 1000.
  auto unset = memory(10, 5);
  unset.add(batch({{1}}, 0, std::nullopt, std::nullopt));
  EXPECT_FALSE(unset.inputIndicesDim().has_value());
  unset.add(batch({{1}}, 1));
  EXPECT_EQ(unset.inputIndicesDim(), std::optional<size_t>(1000));

  // A batch refused for its buckets does not set the indices dim either.
  auto buckets_only = memory(10, 5);
  buckets_only.add(batch({{1}}, 0, std::nullopt, 50));
  // The buckets clash, 60 against 50, while the indices dim alone would be acceptable. Both checks
  // must pass before either dim or any sample is written.
  EXPECT_THROW(buckets_only.add(batch({{2}}, 1, 1000, 60)),
               std::invalid_argument);
  EXPECT_FALSE(buckets_only.inputIndicesDim().has_value());
  EXPECT_EQ(buckets_only.samples().size(), 1u);

  auto mem = memory(10, 5);
  mem.add(batch({{1}}, 0));
  // Once a dim is set, a batch without one is refused just like a batch with a different one. When
  // both dims clash, the indices message is the one reported.
  expectMessages<std::invalid_argument>({
      {[&] { mem.add(batch({{2}}, 1, 2000)); },
       "Input indices dimension is inconsistent with RLHF samples."},
      {[&] { mem.add(batch({{2}}, 1, std::nullopt)); },
       "Input indices dimension is inconsistent with RLHF samples."},
      // The indices dim would change too, but neither is taken over.
      {[&] { mem.add(batch({{2}}, 1, 2000, 60)); },
       "Input indices dimension is inconsistent with RLHF samples."},
      {[&] { mem.add(batch({{2}}, 1, 1000, 60)); },
       "Number of mach buckets is inconsistent with RLHF samples."},
  });
  EXPECT_EQ(mem.samples().size(), 1u);
  EXPECT_EQ(mem.inputIndicesDim(), std::optional<size_t>(1000));
  EXPECT_EQ(mem.numMachBuckets(), std::optional<size_t>(50));
  mem.add(batch({{2}}, 1));
  EXPECT_EQ(mem.samples().size(), 2u);
}

TEST(MachMemoryTest, ArchiveKeepsSamplesInOrder) {
  auto mem = memory(10, 5);
  // Rows 0, 2 and 3 go to id 1 and row 1 to id 2, so sample [1] of id 1 is row 2 with value 2.0.
  mem.add(batch({{1}, {2}, {1}, {1}}, 0));
  auto loaded = MachMemory::fromArchive(*mem.toArchive());
  EXPECT_EQ(firstIndices(*loaded, 1), std::vector<uint32_t>({0, 2, 3}));
  EXPECT_EQ(firstIndices(*loaded, 2), std::vector<uint32_t>({1}));
  EXPECT_EQ(loaded->inputIndicesDim(), std::optional<size_t>(1000));
  EXPECT_EQ(loaded->samples().at(1)[1].input_values,
            std::vector<float>({2.0f}));

  auto unset = memory(10, 5);
  // Unset dims are left out of the tree, and a missing key loads as unset again.
  auto tree = unset.toArchive();
  EXPECT_FALSE(tree->contains("input_indices_dim"));
  EXPECT_FALSE(tree->contains("num_mach_buckets"));
  EXPECT_FALSE(MachMemory::fromArchive(*tree)->inputIndicesDim().has_value());
}

// Builds a stored memory by hand, so tests can load contents such as an empty sample list or a
// repeated id.
ar::ConstArchivePtr memoryTree(uint64_t max_per_id,
                               std::vector<ar::ConstArchivePtr> elements) {
  auto map = ar::Map::make();
  for (const char* key : {"input_indices_column", "input_values_column",
                          "id_column", "mach_buckets_column"}) {
    map->set(key, ar::value<std::string>(key));
  }
  map->set("max_ids", ar::value<uint64_t>(10));
  map->set("max_samples_per_id", ar::value<uint64_t>(max_per_id));
  auto list = ar::List::make();
  for (auto& element : elements) {
    list->append(element);
  }
  map->set("balancing_samples", list);
  return map;
}

// The samples argument sets the number of input_indices rows and values that of the other two
// lists, so unequal counts give lists that do not line up. The tag identifies the element after
// loading.
ar::ConstArchivePtr element(uint64_t id, size_t samples, size_t values,
                            uint32_t tag) {
  auto map = ar::Map::make();
  map->set("id", ar::value<uint64_t>(id));
  map->set("input_indices", ar::value(std::vector<std::vector<uint32_t>>(
                                samples, std::vector<uint32_t>{tag})));
  map->set("input_values",
           ar::value(std::vector<std::vector<float>>(values, {1.0f})));
  map->set("mach_buckets",
           ar::value(std::vector<std::vector<uint32_t>>(values, {0})));
  return map;
}

TEST(MachMemoryTest, LoadingRefusesUnusableStores) {
  // The later element with the same id replaces the earlier one instead of being appended to it,
  // so nothing tagged 10 remains.
  auto twice = MachMemory::fromArchive(
      *memoryTree(5, {element(3, 1, 1, 10), element(3, 2, 2, 20)}));
  EXPECT_EQ(firstIndices(*twice, 3), std::vector<uint32_t>({20, 20}));

  // The per-id limit is checked on construction and on loading alike. Id 2^32 is the first that
  // needs 33 bits; cut to 32 bits it would become id 0.
  expectMessages<std::invalid_argument>({
      {[] { memory(10, 0); }, "max_samples_per_id must be at least 1."},
      {[] { MachMemory::fromArchive(*memoryTree(0, {})); },
       "max_samples_per_id must be at least 1."},
      {[] { MachMemory::fromArchive(*memoryTree(5, {element(3, 0, 0, 1)})); },
       "Balancing samples of id 3 are empty."},
      {[] {
         MachMemory::fromArchive(
             *memoryTree(5, {element(uint64_t{1} << 32, 1, 1, 1)}));
       },
       "Balancing sample id 4294967296 does not fit in 32 bits."},
  });
  // Two index rows against one value row: the second sample has no values to read.
  EXPECT_THROW(MachMemory::fromArchive(*memoryTree(5, {element(3, 2, 1, 1)})),
               std::out_of_range);
}

TEST(MachMemoryTest, AddSamplesTransformationFillsTheStateMemory) {
  // The state shares this pointer, so samples added through apply show up in mem.
  auto mem = std::make_shared<MachMemory>(memory(10, 5));
  State state(smallIndex(), mem);
  ColumnMap rows = batch({{1}, {2}}, 0);
  AddMachMemorySamples add;
  ColumnMap out = add.apply(rows, state);
  EXPECT_EQ(out.columns().size(), rows.columns().size());
  for (const auto& name : rows.columns()) {
    // Compares pointers: the same column objects must come back, not equal copies.
    EXPECT_EQ(out.getColumn(name), rows.getColumn(name));
  }
  EXPECT_EQ(mem->samples().size(), 2u);

  State empty;
  expectMessages<std::invalid_argument>({
      {[&] { add.apply(rows, empty); },
       "Transformation state does not contain MachMemory."},
  });

  // The archive holds only the type name, and any other key is ignored.
  auto tree = ar::Map::make();
  tree->set("type", ar::value<std::string>("add_mach_memory_samples"));
  tree->set("anything", ar::value<uint64_t>(1));
  EXPECT_NE(std::dynamic_pointer_cast<AddMachMemorySamples>(
                Transformation::fromArchive(*tree)),
            nullptr);
  // Column names and limits belong to the memory, so the type is all this transformation has to
  // save.
  EXPECT_EQ(add.toArchive()->map().size(), 1u);

  // The state carries the memory in its archive.
  auto loaded = State::fromArchive(*state.toArchive());
  EXPECT_EQ(firstIndices(*loaded->machMemory(), 2), std::vector<uint32_t>({1}));
  EXPECT_FALSE(State().toArchive()->contains("mach_memory"));
}

}  // namespace
}  // namespace velmora::data
