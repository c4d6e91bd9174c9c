/*
 * Checks MachIndex, which assigns each entity a fixed number of distinct buckets and keeps three
 * views in step: entity to buckets, bucket to entities, and the set of non-empty buckets. The
 * tests change an index through insert, erase, clear and scoped insertions, then compare these
 * views, also after refused calls. Decoding runs the other way: it picks the strongest non-empty
 * buckets of an output vector, gathers their entities and scores each by the mean activation of
 * all its buckets. The last tests save and load an index and damage the saved form.
 */
#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/core/sampling/MachIndexInsertions.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_set>
#include <unistd.h>

namespace velmora::dataset::mach {
namespace {

// Returns the text of a std::invalid_argument, or a marker when the call succeeds. Other exception
// types pass through and fail the calling test.
std::string message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(MachIndex, ConstructionDrawsDistinctBucketsReproducibly) {
  MachIndex single(1, 1, 5);
  for (uint32_t e = 0; e < 5; e++) {
    EXPECT_EQ(single.getHashes(e), std::vector<uint32_t>{0});
  }
  // Four distinct draws from four buckets must use each bucket once. The hashes are sorted because
  // their order is free.
  MachIndex full(4, 4, 20);
  for (uint32_t e = 0; e < 20; e++) {
    auto hashes = full.getHashes(e);
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(hashes, (std::vector<uint32_t>{0, 1, 2, 3}));
  }
  MachIndex a(100, 3, 50);
  MachIndex b(100, 3, 50);
  // Neither index sets a seed, so both draw from the default, 341.
  EXPECT_EQ(a.entityToHashes(), b.entityToHashes());
  EXPECT_EQ(a.numEntities(), 50u);
  EXPECT_EQ(a.seed(), 341u);

  EXPECT_EQ(message([] { MachIndex(10, 0, 1); }), "Cannot have num_hashes=0.");
  EXPECT_EQ(message([] { MachIndex(3, 4, 1); }),
            "Can't have more hashes than buckets");
}

TEST(MachIndex, NewEntitiesGetBucketsFromTheirIdAlone) {
  MachIndex a(50, 2);
  MachIndex b(50, 2);
  // Entity 7 goes in alone here and between two others in the next call. Equal buckets show that
  // the draw does not depend on what was inserted before it.
  a.insertNewEntities({7});
  b.insertNewEntities({3, 7, 11});
  EXPECT_EQ(a.getHashes(7), b.getHashes(7));
  auto before = b.getHashes(3);
  b.insertNewEntities({3});  // already present: skipped
  EXPECT_EQ(b.getHashes(3), before);
  // A new seed affects later insertions only. Entity 8 is drawn under seed 1 in one index and
  // under 341 in the other.
  b.setSeed(1);
  b.insertNewEntities({8});
  a.insertNewEntities({8});
  EXPECT_NE(a.getHashes(8), b.getHashes(8));

  // More hashes than buckets could never be drawn distinct, nor loaded back.
  EXPECT_THROW(MachIndex(2, 3), std::invalid_argument);
  EXPECT_THROW(MachIndex(2, 0), std::invalid_argument);
}

TEST(MachIndex, InsertChecksInOrderAndLeavesNoTraceOnFailure) {
  MachIndex index(10, 2);
  index.insert(1, {2, 3});
  // This call is wrong twice, as entity 1 also exists already. The number of hashes is checked
  // first, so that message wins.
  EXPECT_EQ(message([&] { index.insert(1, {4}); }),
            "Wrong number of hashes for entity 1 expected 2 hashes but "
            "received 1 hashes.");
  EXPECT_EQ(message([&] {
              index.insert(1, {4, 5});
            }),
            "Manually adding a previously seen label: 1. Please use a new "
            "label for any new insertions.");
  EXPECT_EQ(message([&] {
              index.insert(2, {4, 10});
            }),
            "Invalid hash 10 for index with range 10.");
  EXPECT_EQ(index.numEntities(), 1u);
  // In the refused call bucket 4 came before the invalid 10, yet entity 2 must not be left in it.
  EXPECT_TRUE(index.entitiesInBucket(4).empty());
  EXPECT_EQ(index.nonemptyBuckets().size(), 2u);
  EXPECT_EQ(message([&] { index.getHashes(9); }),
            "Unknown id 9: the model has not learned it (by training, cold-starting or introducing), or has forgotten it.");
  EXPECT_EQ(message([&] { index.erase(9); }), "Unknown id 9: the model has not learned it (by training, cold-starting or introducing), or has forgotten it.");
}

TEST(MachIndex, EraseAndClearKeepTheNonEmptySetExact) {
  MachIndex index(10, 2);
  index.insert(1, {2, 3});
  index.insert(2, {3, 4});
  index.insert(3, {5, 6});
  // Entities 1 to 3 occupy buckets 2 to 6, and bucket 3 is shared, so 5 of 10 are in use.
  EXPECT_FLOAT_EQ(index.sparsity(), 0.5f);
  index.erase(1);
  // Bucket 2 loses its last entity and leaves the set, while bucket 3 stays because entity 2 still
  // uses it.
  EXPECT_EQ(index.nonemptyBuckets(),
            (std::unordered_set<uint32_t>{3, 4, 5, 6}));
  EXPECT_EQ(index.entitiesInBucket(3), std::vector<uint32_t>{2});
  EXPECT_EQ(index.sparsity(), 0.4f);
  index.erase(3);
  EXPECT_EQ(index.sparsity(), 0.2f);
  // Clearing removes the entities but keeps the range, so the index can be filled again.
  index.clear();
  EXPECT_EQ(index.numEntities(), 0u);
  EXPECT_TRUE(index.nonemptyBuckets().empty());
  EXPECT_EQ(index.outputRange(), 10u);

  MachIndex three(10, 1);
  for (uint32_t e = 0; e < 3; e++) three.insert(e, {e});
  EXPECT_EQ(three.sparsity(), 0.3f);
  // Multiplying back by the range never gives fewer buckets than are used.
  MachIndex odd(7, 1);
  for (uint32_t e = 0; e < 7; e++) {
    odd.insert(e, {e});
    // The cast cuts off the fraction, so a product of 2.9999998 for three used buckets would count
    // as 2. The sparsity must therefore not be rounded too low.
    EXPECT_GE(static_cast<uint32_t>(odd.sparsity() * 7.0f), e + 1);
  }
}

// What a refused call must leave exactly as it was.
struct Shape {
  // Lists are compared in order, so a bucket with the same entities in another order counts as
  // changed.
  std::vector<std::vector<uint32_t>> buckets;
  std::unordered_set<uint32_t> nonempty;
  MachIndex::EntityToHashes entities;
  bool operator==(const Shape& other) const {
    return buckets == other.buckets && nonempty == other.nonempty &&
           entities == other.entities;
  }
};

// Takes copies, so a shape recorded before a call can be compared with the index after it.
Shape shapeOf(const MachIndex& index) {
  Shape shape;
  for (uint32_t b = 0; b < index.outputRange(); b++) {
    shape.buckets.push_back(index.entitiesInBucket(b));
  }
  shape.nonempty = index.nonemptyBuckets();
  shape.entities = index.entityToHashes();
  return shape;
}

TEST(MachIndex, ManyIdsAreErasedAllOrNone) {
  MachIndex index(10, 2);
  index.insert(1, {2, 3});
  index.insert(2, {3, 4});
  index.insert(3, {3, 6});
  auto before = shapeOf(index);
  const std::string unknown =
      ": the model has not learned it (by training, cold-starting or "
      "introducing), or has forgotten it.";
  // The first refused id in call order is named; a repeat is unknown at its
  // second mention.
  EXPECT_EQ(message([&] { index.erase(std::vector<uint32_t>{1, 99, 98}); }),
            "Unknown id 99" + unknown);
  // Both ids exist when the call starts, but the second 2 would find its entity already erased.
  // The whole call is refused, and entity 1 stays too.
  EXPECT_EQ(message([&] { index.erase(std::vector<uint32_t>{2, 1, 2}); }),
            "Unknown id 2" + unknown);
  EXPECT_TRUE(shapeOf(index) == before);
  // The order of the ids need not match the order of insertion. Entity 2 is left, with buckets 3
  // and 4.
  index.erase(std::vector<uint32_t>{3, 1});
  EXPECT_EQ(index.numEntities(), 1u);
  EXPECT_EQ(index.nonemptyBuckets(), (std::unordered_set<uint32_t>{3, 4}));
  index.erase(std::vector<uint32_t>{});
  EXPECT_EQ(index.numEntities(), 1u);
}

TEST(MachIndex, UncommittedInsertionsAreTakenOutAgain) {
  MachIndex index(6, 2);
  index.insert(10, {0, 1});
  index.insert(11, {1, 2});
  auto before = shapeOf(index);
  {
    // The inner scope matters: without a commit, the insertions are undone when this object is
    // destroyed at the closing brace.
    MachIndexInsertions insertions(index);
    insertions.insert(20, {1, 3});
    insertions.insert(21, {3, 4});
    // A refused insertion does not undo the earlier ones at once. The two old and two new entities
    // are all present until the scope ends.
    EXPECT_THROW(insertions.insert(10, {4, 5}), std::invalid_argument);
    EXPECT_EQ(index.numEntities(), 4u);
  }
  EXPECT_TRUE(shapeOf(index) == before);
  // The remaining entities also keep their order within a bucket.
  EXPECT_EQ(index.entitiesInBucket(1), (std::vector<uint32_t>{10, 11}));

  {
    MachIndexInsertions insertions(index);
    insertions.insert(20, {1, 3});
    // After the commit, the end of the scope leaves entity 20 in place.
    insertions.commit();
  }
  EXPECT_EQ(index.entitiesInBucket(1), (std::vector<uint32_t>{10, 11, 20}));
  EXPECT_EQ(index.numEntities(), 3u);
}

// Larger means a higher bucket id, not more entities, as each used bucket holds one. With equal
// activations, buckets 2, 3 and 4 win over 0 and 1.
TEST(MachIndex, TopKPrefersLargerBucketsOnTiesAndSkipsEmptyOnes) {
  MachIndex index(6, 1);
  for (uint32_t e = 0; e < 5; e++) index.insert(e, {e});  // bucket 5 empty
  auto dense = TovelVector::makeDenseVector(std::vector<float>(6, 1.0f));
  auto heap = index.topKNonEmptyBuckets(dense, 3);
  std::vector<uint32_t> buckets;
  for (auto& [activation, bucket] : heap) buckets.push_back(bucket);
  std::sort(buckets.begin(), buckets.end());
  EXPECT_EQ(buckets, (std::vector<uint32_t>{2, 3, 4}));
  // The result is a min-heap with the weakest kept bucket in front, not a sorted list. Callers
  // that need an order must sort it.
  EXPECT_TRUE(std::is_heap(heap.begin(), heap.end(),
                           std::greater<std::pair<float, uint32_t>>()));
  EXPECT_TRUE(index.topKNonEmptyBuckets(dense, 0).empty());

  // Valid ids for a range of 6 are 0 to 5, so the sparse id 6 is refused rather than skipped.
  auto sparse = TovelVector::makeSparseVector({1, 6}, {1.0f, 2.0f});
  EXPECT_THROW(index.topKNonEmptyBuckets(sparse, 2), std::out_of_range);
  auto too_long = TovelVector::makeDenseVector(std::vector<float>(7, 1.0f));
  EXPECT_THROW(index.topKNonEmptyBuckets(too_long, 2), std::out_of_range);
}

TEST(MachIndex, TopKMatchesAFullSortUnderManyTies) {
  // Few distinct activations, so the scan's early rejection meets ties.
  MachIndex index(200, 1);
  for (uint32_t e = 0; e < 200; e++) {
    // Leaves 29 of the 200 buckets empty (3, 10, up to 199), so 171 can be returned.
    if (e % 7 != 3) index.insert(e, {e});
  }
  std::vector<float> activations(200);
  for (uint32_t b = 0; b < 200; b++) {
    // Takes only the values 0, 1 and 2: bucket 0 gets 11 % 3 = 2 and bucket 1 gets 48 % 3 = 0.
    activations[b] = static_cast<float>((b * 37 + 11) % 3);
  }
  auto dense = TovelVector::makeDenseVector(activations);
  for (uint32_t k : {1u, 7u, 60u, 199u}) {
    std::vector<std::pair<float, uint32_t>> expected;
    for (uint32_t b = 0; b < 200; b++) {
      if (b % 7 != 3) expected.emplace_back(activations[b], b);
    }
    // Reverse iterators sort from high to low, by activation and then by bucket id, which is the
    // tie rule expected of the index.
    std::sort(expected.rbegin(), expected.rend());
    // For k = 199 only the 171 non-empty buckets are left to return.
    expected.resize(std::min<size_t>(k, expected.size()));
    auto heap = index.topKNonEmptyBuckets(dense, k);
    std::sort(heap.rbegin(), heap.rend());
    EXPECT_EQ(heap, expected) << k;
  }
}

TEST(MachIndex, DecodeEqualsScoringTheTopBucketsEntities) {
  // 300 entities over 40 buckets x 3 hashes: most top buckets share
  // entities, which must be scored once.
  MachIndex index(40, 3, 300);
  std::vector<float> activations(40);
  for (uint32_t b = 0; b < 40; b++) {
    // Gives four levels from 0 to 0.75. Bucket 0 has 5 % 4 = 1, so 0.25, and each level is shared
    // by ten buckets.
    activations[b] = static_cast<float>((b * 13 + 5) % 4) * 0.25f;
  }
  auto dense = TovelVector::makeDenseVector(activations);
  // Ids 3 and 9 appear twice with different activations, so picking buckets and scoring entities
  // must agree on which one counts.
  auto sparse = TovelVector::makeSparseVector({3, 9, 3, 17, 30, 9},
                                              {0.2f, 0.9f, 0.7f, 0.4f, 0.1f,
                                               0.5f});
  for (const auto* output : {&dense, &sparse}) {
    for (uint32_t buckets : {1u, 4u, 12u, 40u}) {
      // The set merges entities found in several top buckets, giving the reference that decode has
      // to equal, order included.
      std::unordered_set<uint32_t> entities;
      for (auto& [activation, bucket] :
           index.topKNonEmptyBuckets(*output, buckets)) {
        for (uint32_t e : index.entitiesInBucket(bucket)) entities.insert(e);
      }
      for (uint32_t top_k : {1u, 10u, 300u}) {
        EXPECT_EQ(index.decode(*output, top_k, buckets),
                  index.scoreEntities(*output, entities, top_k))
            << buckets << " " << top_k;
      }
    }
  }
}

TEST(MachIndex, DecodeScoresEntitiesByTheMeanOfTheirBuckets) {
  MachIndex index(4, 2);
  index.insert(10, {1, 2});
  index.insert(11, {0, 3});
  index.insert(12, {0, 1});
  auto dense = TovelVector::makeDenseVector({0.0f, 0.5f, 0.25f, 0.1f});
  auto scores = index.scoreEntities(dense, {10}, std::nullopt);
  ASSERT_EQ(scores.size(), 1u);
  // Entity 10 has buckets 1 and 2, so its score is (0.5 + 0.25) / 2.
  EXPECT_DOUBLE_EQ(scores[0].second, 0.375);

  // Top bucket 1 gives candidates 10 and 12; 12 scores with bucket 0 too.
  auto decoded = index.decode(dense, 5, 1);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].first, 10u);
  EXPECT_EQ(decoded[1].first, 12u);
  // The mean covers all buckets of an entity, not just the selected ones: (0.0 + 0.5) / 2. Entity
  // 11 shares no top bucket and is left out.
  EXPECT_DOUBLE_EQ(decoded[1].second, 0.25);
  EXPECT_EQ(index.decode(dense, 1, 4).size(), 1u);
  // With no buckets selected there are no candidates, whatever top_k asks for.
  EXPECT_TRUE(index.decode(dense, 5, 0).empty());

  // Sparse: absent buckets count 0 and the last activation of a repeated id
  // wins.
  auto sparse = TovelVector::makeSparseVector({1, 2, 1}, {0.1f, 0.3f, 0.9f});
  auto s = index.scoreEntities(sparse, {10, 11}, std::nullopt);
  EXPECT_EQ(s[0].first, 10u);
  // Bucket 1 counts 0.9, its last value, so the score is (0.9 + 0.3) / 2. The tolerance covers
  // floats that do not hold these decimals exactly.
  EXPECT_NEAR(s[0].second, 0.6, 1e-6);
  EXPECT_EQ(s[1].second, 0.0);

  // A dense vector shorter than the range counts the missing buckets as 0.
  auto short_dense = TovelVector::makeDenseVector({1.0f, 1.0f});
  // Entity 11 has buckets 0 and 3, and the vector ends after bucket 1, so the score is (1.0 + 0) /
  // 2.
  EXPECT_DOUBLE_EQ(
      index.scoreEntities(short_dense, {11}, std::nullopt)[0].second, 0.5);
}

TEST(MachIndex, ArchiveAndFileFormsRoundTrip) {
  MachIndex index(30, 3, 40);
  // A seed other than the default is needed to tell which saved form keeps it.
  index.setSeed(9);
  auto tree = index.toArchive();
  auto loaded = MachIndex::fromArchive(*tree);
  EXPECT_EQ(loaded->entityToHashes(), index.entityToHashes());
  EXPECT_EQ(loaded->nonemptyBuckets(), index.nonemptyBuckets());
  EXPECT_EQ(loaded->seed(), 9u);

  auto no_seed = ar::Map::make();
  for (const auto& [key, child] : tree->map()) {
    if (key != "seed") no_seed->set(key, child);
  }
  // An archive without a seed still loads and falls back to the default.
  EXPECT_EQ(MachIndex::fromArchive(*no_seed)->seed(), 341u);

  std::string path = ::testing::TempDir() + "mach_index.bin";
  index.save(path);
  auto from_file = MachIndex::load(path);
  // The binary file does not carry the seed, unlike the archive. New entities inserted after
  // loading a file are thus drawn under 341, even if the saved index used 9.
  EXPECT_EQ(from_file->seed(), 341u);
  EXPECT_EQ(from_file->entityToHashes(), index.entityToHashes());
  EXPECT_EQ(from_file->nonemptyBuckets(), index.nonemptyBuckets());
  for (uint32_t b = 0; b < 30; b++) {
    EXPECT_EQ(from_file->entitiesInBucket(b), index.entitiesInBucket(b));
  }

  // A file whose hashes lie outside its own range is refused.
  MachIndex small(2, 1);
  small.insert(0, {1});
  std::stringstream bytes;
  {
    ar::BinaryOutputArchive out(bytes);
    out(small);
  }
  std::string corrupt = bytes.str();
  // Skips the 8-byte entity count, the 4-byte entity id and the 8-byte length of its hash list.
  // The value 7 is outside the range of 2.
  corrupt[8 + 4 + 8] = 7;  // the single hash of entity 0
  {
    std::ofstream file(path, std::ios::binary);
    file << corrupt;
  }
  EXPECT_THROW(MachIndex::load(path), std::runtime_error);
  // A bucket list naming an entity that does not hash there is refused too.
  corrupt = bytes.str();
  corrupt[corrupt.size() - 4 - 4] = 5;  // the entity listed in bucket 1
  {
    std::ofstream file(path, std::ios::binary);
    file << corrupt;
  }
  EXPECT_THROW(MachIndex::load(path), std::runtime_error);
  {
    std::ofstream file(path, std::ios::binary);
    // Ten bytes end inside the first entity id, after the 8-byte count. Only the failure is
    // checked here, not its type.
    file << corrupt.substr(0, 10);
  }
  EXPECT_ANY_THROW(MachIndex::load(path));
  std::remove(path.c_str());
}


TEST(MachIndex, DamagedArchiveCountsAreRefusedBeforeAllocating) {
  auto tree = MachIndex(30, 3, 40).toArchive();
  struct Case {
    const char* key;
    uint64_t value;
  };
  // Above 2^32 a count used to wrap to a small, wrong range; just under it
  // the buckets need about 96 GB, more than a test machine has.
  std::vector<Case> cases = {{"num_buckets", (uint64_t{1} << 32) + 30},
                             {"num_buckets", uint64_t{1} << 62},
                             {"num_hashes", 31}};
  uint64_t memory = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                    static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
  // Four billion bucket lists of 24 bytes each come to 96 GB. A machine with more memory might
  // really allocate them, so the case runs only below 90 GiB.
  if (memory < (uint64_t{90} << 30)) {
    cases.push_back({"num_buckets", 4000000000u});
  }
  for (const Case& c : cases) {
    auto damaged = ar::Map::make();
    for (const auto& [key, child] : tree->map()) {
      if (key != c.key) damaged->set(key, child);
    }
    damaged->set(c.key, ar::value<uint64_t>(c.value));
    // A failed allocation throws std::bad_alloc, which is not a std::runtime_error, so it would
    // not satisfy this check if it came through unchanged.
    EXPECT_THROW(MachIndex::fromArchive(*damaged), std::runtime_error)
        << c.key << " = " << c.value;
  }
}

}  // namespace
}  // namespace velmora::dataset::mach
