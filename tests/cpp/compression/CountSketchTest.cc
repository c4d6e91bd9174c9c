/*
 * Checks the count sketch against an independent model of it built straight from the universal
 * hash. Tests build sketches from normal data or from hand-written fields, then compare rows,
 * estimates and bytes. The layout they rely on is five header and count fields with the bucket and
 * sign seeds among them, followed by each row as its length and its buckets. Row lengths in the
 * expectations come from density × size, made odd.
 */
#include <velmora/compression/CountSketch.h>
#include <velmora/hashing/UniversalHash.h>
#include <velmora/utils/Random.h>

#include "compression/CompressionTestUtils.h"
#include "core/MessageCases.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace velmora::compression {
namespace {

using testing::bytesFromFields;
using testing::bytesOf;
using testing::fieldsOf;
using testing::normalData;
using Sketch = CountSketch<float>;

// Uses one seed list for both buckets and signs, so in these sketches a single hash value per row
// gives both the bucket and the sign. Row i has seed + i, and zero rows give empty seed lists.
Sketch sketchOf(const std::vector<float>& data, uint32_t rows, uint32_t seed,
                float density) {
  std::vector<uint32_t> seeds;
  for (uint32_t i = 0; i < rows; i++) {
    seeds.push_back(seed + i);
  }
  return Sketch(data.data(), data.size(), rows, seeds, seeds, density);
}

Sketch readBack(const std::vector<char>& bytes) {
  return Sketch::fromSerialized(bytes.data(), bytes.size());
}

TEST(CountSketchTest, RowLengthIsDensityTimesSizeMadeOdd) {
  auto data = normalData(1000, 1);
  // 1000 × 0.1 = 100 becomes 101, and 1000 × 0.0001 rounds down to 0 and becomes 1, so a row is
  // never empty here. Densities above 1 are accepted: 5.0 gives 5001.
  for (auto [density, length] :
       {std::pair{0.1f, 101u}, {0.05f, 51u}, {0.0001f, 1u}, {5.0f, 5001u}}) {
    Sketch sketch = sketchOf(data, 3, 7, density);
    // compressedSize() is the length of one row, not the total over the three rows.
    EXPECT_EQ(sketch.compressedSize(), length) << density;
    EXPECT_EQ(sketch.serializedSize(), 20 + 3 * (12 + 4 * length));
    EXPECT_TRUE(sketch.isAllReducible());
  }
}

// Each row adds sign × value into the bucket of every position, where bucket
// and sign come from the row's own two hash functions; an estimate is the
// mean of the signed buckets. Rows come out the same on any thread count.
TEST(CountSketchTest, RowsAndEstimatesFollowTheRowHashes) {
  const uint32_t n = 3000;
  auto data = normalData(n, 2);
  // The middle row has seed 6 in both lists, while the others differ, so mixing up the two lists
  // would change rows 0 and 2.
  std::vector<uint32_t> bucketSeeds = {5, 6, 7};
  std::vector<uint32_t> signSeeds = {9, 6, 11};
  const uint32_t length = 61;  // 3000 × 0.02, made odd

  std::vector<std::vector<float>> rows(3, std::vector<float>(length, 0.0f));
  std::vector<float> estimates(n, 0.0f);
  for (uint32_t j = 0; j < 3; j++) {
    hashing::UniversalHash bucketHash(bucketSeeds[j]);
    hashing::UniversalHash signHash(signSeeds[j]);
    // Positions are added in ascending order. Float addition depends on order, so the exact
    // comparison below holds only if the sketch adds in this order too.
    for (uint32_t p = 0; p < n; p++) {
      float sign = signHash.gethash(p) % 2 == 1 ? 1.0f : -1.0f;
      rows[j][bucketHash.gethash(p) % length] += sign * data[p];
    }
  }
  for (uint32_t p = 0; p < n; p++) {
    float sum = 0.0f;
    for (uint32_t j = 0; j < 3; j++) {
      float sign = hashing::UniversalHash(signSeeds[j]).gethash(p) % 2 ? 1 : -1;
      uint64_t bucket =
          hashing::UniversalHash(bucketSeeds[j]).gethash(p) % length;
      sum += sign * rows[j][bucket];
    }
    // Rows are summed first and divided once, because dividing each term would round differently
    // and break the exact comparison.
    estimates[p] = sum / 3.0f;
  }

  // The thread count is a process setting that outlives the test, so it is put back at the end.
  int saved = omp_get_max_threads();
  for (int threads : {1, 2, 4}) {
    omp_set_num_threads(threads);
    Sketch sketch(data.data(), n, 3, bucketSeeds, signSeeds, 0.02f);
    EXPECT_EQ(sketch.rows(), rows) << threads << " threads";
    EXPECT_EQ(sketch.decompress(), estimates) << threads << " threads";
    EXPECT_EQ(sketch.get(1234), estimates[1234]);
  }
  omp_set_num_threads(saved);
}

TEST(CountSketchTest, SingleRowEstimateIsTheSignedBucket) {
  auto data = normalData(500, 3);
  Sketch sketch = sketchOf(data, 1, 40, 0.1f);
  hashing::UniversalHash hash(40);
  for (uint32_t p : {0u, 17u, 499u}) {
    // With one seed for both hashes, h % 51 is the bucket (500 × 0.1, made odd) and an odd h means
    // a plus sign. One row leaves nothing to average, so equality is exact.
    uint64_t h = hash.gethash(p);
    float bucket = sketch.rows()[0][h % 51];
    EXPECT_EQ(sketch.get(p), h % 2 ? bucket : -bucket);
  }
}

TEST(CountSketchTest, SetAddsIntoEveryRow) {
  auto data = normalData(200, 4);
  Sketch sketch = sketchOf(data, 4, 1, 0.1f);
  // The copy has its own rows, which leaves the original as the base for the expected values.
  Sketch twice = sketch;
  twice.set(33, 0.75f);
  twice.set(33, 0.75f);
  for (uint32_t j = 0; j < 4; j++) {
    hashing::UniversalHash hash(1 + j);
    uint64_t h = hash.gethash(33);
    float sign = h % 2 ? 1.0f : -1.0f;
    // set() adds instead of replacing, so two calls move the bucket by 1.5 in the direction of the
    // sign. The two additions are written out separately to round as the calls do. Rows have 21
    // buckets (200 × 0.1, made odd).
    EXPECT_EQ(twice.rows()[j][h % 21],
              sketch.rows()[j][h % 21] + sign * 0.75f + sign * 0.75f);
  }
}

// A sketch of no rows, or of buckets that do not depend on the density,
// cannot be meant; one read without rows estimates 0, never NaN.
TEST(CountSketchTest, RowlessOrDensitylessSketchesAreRefused) {
  auto data = normalData(8, 5);
  // NaN compares false with every number, so it needs its own case beside zero and the negatives.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  tovel::testing::expectMessages<std::invalid_argument>({
      {[&] { sketchOf(data, 0, 1, 0.5f); },
       "Count sketch compression needs a sample_population_size of at least "
       "1."},
      {[&] { sketchOf(data, 2, 1, 0.0f); },
       "Count sketch compression needs a finite compression_density above 0; "
       "got 0.0."},
      {[&] { sketchOf(data, 2, 1, -1.0f); },
       "Count sketch compression needs a finite compression_density above 0; "
       "got -1.0."},
      {[&] { sketchOf(data, 2, 1, nan); },
       "Count sketch compression needs a finite compression_density above 0; "
       "got nan."},
      {[&] { sketchOf(data, 2, 1, inf); },
       "Count sketch compression needs a finite compression_density above 0; "
       "got inf."},
  });

  // Scheme 1, size 8, no rows and no seeds. Reading accepts the rowless form that the constructor
  // refuses, and a mean over no rows would be 0 / 0.
  Sketch read = readBack(bytesFromFields({1, 8, 0, 0, 0}));
  EXPECT_EQ(read.numSketches(), 0u);
  EXPECT_EQ(read.uncompressedSize(), 8u);
  EXPECT_EQ(read.compressedSize(), 0u);
  EXPECT_EQ(read.get(2), 0.0f);
  EXPECT_EQ(read.decompress(), std::vector<float>(8, 0.0f));
  EXPECT_EQ(fieldsOf(bytesOf(read)), (std::vector<uint32_t>{1, 8, 0, 0, 0}));
}

// Finite values whose bucket sums pass the float range: buckets stay finite,
// so no estimate meets infinities of both signs.
TEST(CountSketchTest, HugeFiniteValuesNeverEstimateNaN) {
  const float big = std::numeric_limits<float>::max();
  // 4000 values fall into 41 buckets per row, about 98 in each, and two of equal sign already pass
  // the largest float.
  std::vector<float> data(4000);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = (i % 3 == 0 ? -big : big);
  }
  for (uint32_t rows : {1u, 2u, 7u}) {
    Sketch sketch = sketchOf(data, rows, 3, 0.01f);
    for (const auto& row : sketch.rows()) {
      for (float bucket : row) {
        // An infinite bucket in one row and its opposite in another would add up to NaN in the
        // mean, so finiteness is required at the buckets.
        ASSERT_TRUE(std::isfinite(bucket));
      }
    }
    Sketch joined = sketch;
    // Seeds from 90 differ from those from 3, so the joined rows spread the same values
    // differently; the mean then runs over twice as many large buckets.
    joined.extend(sketchOf(data, rows, 90, 0.01f));
    for (const Sketch* s : {&sketch, &joined}) {
      for (float value : s->decompress()) {
        ASSERT_FALSE(std::isnan(value)) << rows;
      }
    }
  }
}

TEST(CountSketchTest, ClearedSketchWritesItsEmptyForm) {
  auto data = normalData(100, 6);
  Sketch sketch = sketchOf(data, 3, 1, 0.1f);
  sketch.clear();
  EXPECT_EQ(sketch.uncompressedSize(), 0u);
  EXPECT_EQ(sketch.numSketches(), 0u);
  // Clearing drops the size along with the rows, leaving the scheme field as the one nonzero
  // field.
  EXPECT_EQ(fieldsOf(bytesOf(sketch)), (std::vector<uint32_t>{1, 0, 0, 0, 0}));
}

TEST(CountSketchTest, ExtendNeedsRowsOfOneLength) {
  auto data = normalData(1000, 7);
  Sketch wide = sketchOf(data, 2, 1, 0.1f);
  Sketch narrow = sketchOf(data, 2, 1, 0.05f);
  // Has the same uncompressed size as the others but no rows, so its row length counts as 0 and
  // matches neither 101 nor 51.
  Sketch empty = readBack(bytesFromFields({1, 1000, 0, 0, 0}));
  const char* message =
      "Cannot extend a count sketch with another count sketch of different "
      "size.";
  tovel::testing::expectMessages<std::length_error>({
      {[&] { wide.extend(narrow); }, message},
      {[&] { empty.extend(wide); }, message},
      {[&] { wide.extend(empty); }, message},
  });
  // Refused calls must leave both sketches as they were, with no rows partly appended.
  EXPECT_EQ(wide.numSketches(), 2u);
  EXPECT_EQ(empty.numSketches(), 0u);

  // Two rowless sketches agree on length 0, so joining them is allowed and stays rowless.
  Sketch alsoEmpty = empty;
  alsoEmpty.extend(empty);
  EXPECT_EQ(alsoEmpty.numSketches(), 0u);
}

TEST(CountSketchTest, ExtendedSketchEstimatesTheMeanOfBoth) {
  auto x = normalData(400, 8);
  auto y = normalData(400, 9);
  Sketch a = sketchOf(x, 3, 10, 0.2f);
  Sketch b = sketchOf(y, 3, 500, 0.2f);
  auto ax = a.decompress();
  auto by = b.decompress();
  Sketch joined = a;
  joined.extend(b);
  EXPECT_EQ(joined.numSketches(), 6u);
  // Rows have 81 buckets (400 × 0.2, made odd), so the size is 20 + 6 × 336 = 2036 bytes.
  EXPECT_EQ(joined.serializedSize(), 20u + 6 * (12 + 4 * 81));
  auto mean = joined.decompress();
  for (uint32_t p = 0; p < 400; p++) {
    // Both parts have three rows, so the mean over six rows is the plain average of the two
    // estimates.
    EXPECT_NEAR(mean[p], (ax[p] + by[p]) / 2, 1e-5f) << p;
  }
  // Source and target are the same object here, so the rows being read belong to the list that is
  // growing; the count must still double exactly.
  joined.extend(joined);
  EXPECT_EQ(joined.numSketches(), 12u);
}

TEST(CountSketchTest, ByteFormRoundTripsExactly) {
  auto data = normalData(300, 10);
  // The two lists differ, and one holds the largest seed and 0, so swapped lists or altered seeds
  // would show in the fields.
  std::vector<uint32_t> bucketSeeds = {4294967295u, 0u};
  std::vector<uint32_t> signSeeds = {3u, 8u};
  Sketch sketch(data.data(), 300, 2, bucketSeeds, signSeeds, 0.1f);
  auto bytes = bytesOf(sketch);
  auto fields = fieldsOf(bytes);
  // Nine fields come before the rows: three for scheme, size and row count, and three for each
  // seed list with its count. Each row then takes its length and 31 buckets, 73 fields in all. The
  // check is an ASSERT because the indexing below relies on it.
  ASSERT_EQ(fields.size(), 9u + 2 * (1 + 31));
  EXPECT_EQ(std::vector<uint32_t>(fields.begin(), fields.begin() + 10),
            (std::vector<uint32_t>{1, 300, 2, 2, 4294967295u, 0, 2, 3, 8, 31}));
  // Field 9 is the first row's length and 10 to 40 are its buckets, so field 41 must be the second
  // row's length.
  EXPECT_EQ(fields[10 + 31], 31u);

  Sketch read = readBack(bytes);
  EXPECT_EQ(bytesOf(read), bytes);
  EXPECT_EQ(read.decompress(), sketch.decompress());
  EXPECT_EQ(read.signHashes()[1].seed(), 8u);
}

TEST(CountSketchTest, ReadingRefusesShortOrInconsistentBytes) {
  auto data = normalData(20, 11);
  // Two rows of 3 buckets (20 × 0.1 = 2, made odd) take 20 + 2 × 24 = 68 bytes, so the loop tries
  // 68 cuts, through the header, the seeds and the rows.
  auto bytes = bytesOf(sketchOf(data, 2, 1, 0.1f));
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    std::vector<char> head(bytes.begin(), bytes.begin() + cut);
    EXPECT_THROW(readBack(head), std::invalid_argument) << cut;
  }

  tovel::testing::expectMessages<std::invalid_argument>({
      {[] {
         // The bytes are complete for the counts they state, two rows of one bucket included, so
         // the disagreement between the counts is what gets refused.
         readBack(bytesFromFields({1, 4, 2, 1, 7, 2, 7, 8, 1, 0, 1, 0}));
       },
       "Count sketch bytes hold 2 rows but 1 bucket seeds and 2 sign seeds."},
      {[] {
         readBack(bytesFromFields({1, 4, 1, 1, 7, 0, 1, 0}));
       },
       "Count sketch bytes hold 1 rows but 1 bucket seeds and 0 sign seeds."},
      {[] {
         // The first row is one bucket and the second three. A single row length serves the whole
         // sketch, so they cannot be mixed.
         readBack(
             bytesFromFields({1, 4, 2, 2, 7, 8, 2, 7, 8, 1, 0, 3, 0, 0, 0}));
       },
       "Count sketch bytes hold rows of different lengths (1 and 3)."},
      {[] {
         // Buckets are chosen by hash % length, so a row of length 0 would mean dividing by zero.
         readBack(bytesFromFields({1, 4, 1, 1, 7, 1, 7, 0}));
       },
       "Count sketch bytes hold a row of length 0."},
      {[] {
         // No row data follows, yet the message is about the counts, so these are compared before
         // any row is read. A huge row count is thus turned away without space being set aside for
         // it.
         readBack(bytesFromFields({1, 4, 0xFFFFFFFF, 1, 7, 1, 7}));
       },
       "Count sketch bytes hold 4294967295 rows but 1 bucket seeds and 1 sign "
       "seeds."},
  });
}

TEST(CountSketchTest, ConstructorNeedsASeedPerRow) {
  auto data = normalData(10, 12);
  std::vector<uint32_t> two = {1, 2};
  std::vector<uint32_t> three = {1, 2, 3};
  // The sign seeds match the three rows but the bucket seeds fall one short, so each list has to
  // be compared with the row count. The message gives the bucket count first.
  tovel::testing::expectMessages<std::invalid_argument>({
      {[&] { Sketch(data.data(), 10, 3, two, three, 0.5f); },
       "A count sketch of 3 rows needs as many bucket and sign seeds; got 2 "
       "and 3."},
  });
}

}  // namespace
}  // namespace velmora::compression
