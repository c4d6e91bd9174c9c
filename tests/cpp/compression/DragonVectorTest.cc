/*
 * Checks DragonVector, a sparse float vector, against expectations worked out separately. Most
 * tests build one from dense data, its length, a seed, a sample count and a density; the build
 * estimates a magnitude threshold from samples, then puts the entries above it into hashed slots.
 * Tests that need to know which slot a position takes recompute it with UniversalHash under the
 * same seed, so the seed and slot count written there must match those of the vector. The later
 * tests cover lookup, joining, clearing, refused arguments and the byte form.
 */
#include <velmora/compression/DragonVector.h>
#include <velmora/hashing/UniversalHash.h>
#include <velmora/utils/Random.h>

#include "compression/CompressionTestUtils.h"
#include "core/MessageCases.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

namespace velmora::compression {
namespace {

using testing::bitsOf;
using testing::bytesFromFields;
using testing::bytesOf;
using testing::fieldsOf;
using testing::normalData;
using Dragon = DragonVector<float>;

Dragon readBack(const std::vector<char>& bytes) {
  return Dragon::fromSerialized(bytes.data(), bytes.size());
}

TEST(DragonVectorTest, SlotCountIsDensityTimesSizeWithAMinimum) {
  auto data = normalData(1000, 1);
  struct Case {
    uint32_t n;
    float density;
    uint32_t slots;
  };
  // 1000 × 0.1 gives 100 slots. 1000 × 0.001 would give 1 and is raised to 10. 5 × 0.5 would give
  // 2 and is raised only to 5, since the minimum never exceeds the vector's own size.
  for (auto c : {Case{1000, 0.1f, 100}, Case{1000, 0.001f, 10},
                 Case{5, 0.5f, 5}, Case{1, 1.0f, 1}}) {
    Dragon vector(data.data(), c.n, 3, 1000, c.density);
    EXPECT_EQ(vector.compressedSize(), c.slots) << c.n << " " << c.density;
    // Five 32-bit words of fixed fields, then a 4-byte index and a 4-byte value a slot: 100 slots
    // take 820 bytes.
    EXPECT_EQ(vector.serializedSize(), 20 + 8 * c.slots);
    EXPECT_EQ(vector.uncompressedSize(), c.n);
    EXPECT_FALSE(vector.isAllReducible());
  }
}

// The threshold is the k-th largest of S magnitudes drawn with the seeded
// 32-bit Mersenne twister by mask-and-reject.
TEST(DragonVectorTest, ThresholdIsTheKthLargestSampledMagnitude) {
  const uint32_t n = 777;
  auto data = normalData(n, 2);
  for (uint32_t seed : {0u, 9u, 4294967295u}) {
    for (float density : {0.01f, 0.25f, 1.0f}) {
      const uint32_t samples = 400;
      // Seeded afresh for each combination, because estimateThreshold starts from the seed on each
      // call.
      Mt19937 gen(seed);
      std::vector<float> sample;
      for (uint32_t i = 0; i < samples; i++) {
        // Positions are drawn with replacement, so one entry may be sampled several times and
        // count several times in the ranking.
        sample.push_back(std::fabs(data[uniformBelow(gen, n)]));
      }
      std::sort(sample.begin(), sample.end(), std::greater<>());
      // The rank counts from 1: densities 0.01, 0.25 and 1 give k of 4, 100 and 400, the last
      // being the smallest sampled magnitude.
      auto k = static_cast<uint32_t>(samples * density);
      EXPECT_EQ(
          Dragon::estimateThreshold(data.data(), n, seed, samples, density),
          sample[k - 1]);
    }
  }
}

// Whatever the thread count, the slots hold what a sequential placement
// leaves: in each slot the highest placed position hashing to it.
TEST(DragonVectorTest, PlacementMatchesSequentialPlacementOnAnyThreadCount) {
  const uint32_t n = 20000;
  auto data = normalData(n, 3);
  // A NaN is greater than nothing, so the reference loop skips position 17. Were it placed and
  // kept, the comparison of values would fail, as NaN is not equal to itself.
  data[17] = std::numeric_limits<float>::quiet_NaN();
  const uint32_t seed = 11;
  const uint32_t samples = 2000;
  const float density = 0.05f;

  float threshold =
      Dragon::estimateThreshold(data.data(), n, seed, samples, density);
  // 20000 × 0.05. Slots that nothing reaches stay at index 0 and value 0, and are compared too.
  const uint32_t slots = 1000;
  std::vector<uint32_t> indices(slots, 0);
  std::vector<float> values(slots, 0.0f);
  hashing::UniversalHash hash(seed);
  uint32_t placed = 0;
  // Ascending order matters: a later position overwrites an earlier one in the same slot, which
  // leaves the highest.
  for (uint32_t i = 0; i < n; i++) {
    if (std::fabs(data[i]) > threshold) {
      uint64_t slot = hash.gethash(i) % slots;
      indices[slot] = i;
      values[slot] = data[i];
      placed++;
    }
  }
  ASSERT_GT(placed, slots / 2);  // enough to collide

  // The thread count is global to the process, so it is put back for later tests. The loop uses
  // EXPECT, which goes on after a failure and still reaches that line.
  int saved = omp_get_max_threads();
  for (int threads : {1, 3, 4}) {
    omp_set_num_threads(threads);
    Dragon vector(data.data(), n, seed, samples, density);
    EXPECT_EQ(vector.indices(), indices) << threads << " threads";
    EXPECT_EQ(vector.values(), values) << threads << " threads";
  }
  omp_set_num_threads(saved);
}

TEST(DragonVectorTest, EntriesAtTheThresholdAreDropped) {
  std::vector<float> data = {2.0f, -2.0f, 2.0f, -2.0f, 2.0f, 2.0f};
  // Every sampled magnitude is 2, so the threshold is 2 whichever positions are drawn. Placement
  // needs a strictly larger magnitude, so all six slots stay empty.
  Dragon vector(data.data(), data.size(), 5, 6, 0.5f);
  EXPECT_EQ(vector.values(), std::vector<float>(6, 0.0f));
  EXPECT_EQ(vector.indices(), std::vector<uint32_t>(6, 0));
  EXPECT_EQ(vector.decompress(), std::vector<float>(6, 0.0f));
}

TEST(DragonVectorTest, GetAnswersOnlyForTheStoredPositionAndSetReplaces) {
  const uint32_t n = 5000;
  auto data = normalData(n, 4);
  Dragon vector(data.data(), n, 8, 1000, 0.02f);

  // A slot holding a placed position q, and another position p hashing to it.
  hashing::UniversalHash hash(8);
  // 100 is the slot count, 5000 × 0.02, and 8 is the vector's seed.
  auto slotOf = [&](uint32_t position) { return hash.gethash(position) % 100; };
  uint32_t q = 0;
  // An empty slot also reads as index 0, so the index alone could take position 0 for a placed
  // one; the value test rules that out.
  while (vector.indices()[slotOf(q)] != q || vector.values()[slotOf(q)] == 0) {
    q++;
  }
  uint32_t p = 0;
  while (p == q || slotOf(p) != slotOf(q)) {
    p++;
  }
  EXPECT_EQ(vector.get(q), data[q]);
  EXPECT_EQ(vector.get(p), 0.0f);

  // p and q share one slot, so storing p evicts q, which then reads as zero both in get and in the
  // dense form.
  vector.set(p, 7.5f);
  EXPECT_EQ(vector.get(p), 7.5f);
  EXPECT_EQ(vector.get(q), 0.0f);
  auto dense = vector.decompress();
  EXPECT_EQ(dense[p], 7.5f);
  EXPECT_EQ(dense[q], 0.0f);
}

// An infinite value stays out of other positions' estimates.
TEST(DragonVectorTest, GetOfAnotherPositionBesideAnInfiniteValueIsZero) {
  std::vector<float> data(100, 0.0f);
  // All-zero data places nothing, which leaves 10 empty slots for set to fill.
  Dragon vector(data.data(), data.size(), 1, 100, 0.1f);
  hashing::UniversalHash hash(1);
  uint32_t other = 1;
  while (hash.gethash(other) % 10 != hash.gethash(0) % 10) {
    other++;
  }
  // Both positions share this slot. An estimate that multiplied the stored value by 0 for a
  // mismatch would give 0 × infinity, a NaN, and not zero.
  vector.set(0, std::numeric_limits<float>::infinity());
  EXPECT_EQ(vector.get(other), 0.0f);
  EXPECT_TRUE(std::isinf(vector.get(0)));
}

TEST(DragonVectorTest, ExtendedVectorsDecompressToTheSum) {
  // One nonzero entry each, at the same position, so the threshold is 0 and
  // only that entry is placed.
  std::vector<float> x(100, 0.0f), y(100, 0.0f);
  x[3] = 100.0f;
  y[3] = -40.0f;
  y[60] = 1.5f;
  Dragon a(x.data(), 100, 1, 100, 0.1f);
  Dragon b(y.data(), 100, 2, 100, 0.1f);
  // Joining appends b's 10 slots to a's 10 and merges nothing, so position 3 is now held twice.
  // The result reports a's seed, although b's slots were hashed with seed 2.
  a.extend(b);
  EXPECT_EQ(a.compressedSize(), 20u);
  EXPECT_EQ(a.serializedSize(), 20u + 8 * 20);
  EXPECT_EQ(a.seed(), 1u);
  auto dense = a.decompress();
  // Decompression adds up the slots of one position: 100 - 40 = 60.
  EXPECT_EQ(dense[3], 60.0f);
  EXPECT_EQ(dense[60], 1.5f);
  EXPECT_EQ(std::count(dense.begin(), dense.end(), 0.0f), 98);

  // Source and target are the same object here, so growing the target must not disturb what is
  // still to be appended. Position 3 doubles from 60 to 120.
  a.extend(a);
  EXPECT_EQ(a.compressedSize(), 40u);
  EXPECT_EQ(a.decompress()[3], 120.0f);
}

TEST(DragonVectorTest, ClearedVectorHasNoSlots) {
  auto data = normalData(50, 5);
  Dragon vector(data.data(), 50, 42, 50, 0.5f);
  vector.clear();
  EXPECT_EQ(vector.uncompressedSize(), 0u);
  EXPECT_EQ(vector.compressedSize(), 0u);
  // After the leading 0 come uncompressed size, seed, index count and value count. Only the seed
  // survives clearing.
  EXPECT_EQ(fieldsOf(bytesOf(vector)), (std::vector<uint32_t>{0, 0, 42, 0, 0}));
  EXPECT_TRUE(vector.decompress().empty());
  EXPECT_EQ(vector.get(3), 0.0f);
  // With no slots there is no modulus to reduce a hash by: get answers zero, but set has nowhere
  // to store the value and throws.
  EXPECT_THROW(vector.set(3, 1.0f), std::logic_error);

  Dragon read = readBack(bytesOf(vector));
  EXPECT_EQ(read.get(0), 0.0f);
  EXPECT_EQ(read.seed(), 42u);
}

TEST(DragonVectorTest, RefusesArgumentsOutsideTheThresholdDomain) {
  std::vector<float> data(10, 1.0f);
  auto build = [&](uint32_t n, uint32_t samples, float density) {
    // The sizes are captured by copy because the lambda outlives this call of build; data lives
    // until the test ends, so a reference is enough.
    return [=, &data] { Dragon(data.data(), n, 0, samples, density); };
  };
  const std::string density =
      "Dragon compression needs a compression_density between "
      "1/sample_population_size and 1; got ";
  // 0.09 lies just under the lower bound of 1/10. NaN fails every ordered comparison, so a check
  // written as "below the minimum or above 1" would let it through.
  tovel::testing::expectMessages<std::invalid_argument>({
      {build(0, 10, 0.5f),
       "Cannot compress an empty vector with dragon compression."},
      {build(10, 0, 0.5f),
       "Dragon compression needs a sample_population_size of at least 1."},
      {build(10, 10, 0.09f), density + "0.09 with sample_population_size 10."},
      {build(10, 10, 1.5f), density + "1.5 with sample_population_size 10."},
      {build(10, 10, -1.0f), density + "-1.0 with sample_population_size 10."},
      {build(10, 10, std::numeric_limits<float>::quiet_NaN()),
       density + "nan with sample_population_size 10."},
  });
}

// S × (1/S) truncates to 0 in single precision for S = 41 or 47; such a
// density still keeps one sample.
TEST(DragonVectorTest, DensityOfOneOverSamplesIsAccepted) {
  auto data = normalData(1000, 6);
  // The sample count after the loop, 16777219, rounds to 16777220 as a float, so a rank computed
  // from it at density 1 would lie one past the sample unless capped.
  for (uint32_t samples : {3u, 41u, 47u, 1000u}) {
    float density = static_cast<float>(1.0 / samples);
    EXPECT_NO_THROW(
        Dragon::estimateThreshold(data.data(), 1000, 1, samples, density))
        << samples;
  }
  // S beyond float precision with density 1: the rank stays in the sample.
  EXPECT_NO_THROW(
      Dragon::estimateThreshold(data.data(), 1000, 1, 16777219u, 1.0f));
}

TEST(DragonVectorTest, ByteFormRoundTripsExactly) {
  auto data = normalData(3000, 7);
  Dragon vector(data.data(), 3000, 77, 500, 0.03f);
  auto bytes = bytesOf(vector);
  auto fields = fieldsOf(bytes);
  // 3000 × 0.03 gives 90 slots, so 185 words: size at 1, seed at 2, index count at 3, indices from
  // 4, value count at 94, values from 95.
  ASSERT_EQ(fields.size(), 5u + 2 * 90);
  EXPECT_EQ(fields[0], 0u);
  EXPECT_EQ(fields[1], 3000u);
  EXPECT_EQ(fields[2], 77u);
  EXPECT_EQ(fields[3], 90u);
  EXPECT_EQ(fields[4 + 90], 90u);
  for (uint32_t j = 0; j < 90; j++) {
    EXPECT_EQ(fields[4 + j], vector.indices()[j]);
    // Bit patterns are compared, so even the sign of a zero must survive.
    EXPECT_EQ(fields[5 + 90 + j], bitsOf(vector.values()[j]));
  }

  Dragon read = readBack(bytes);
  EXPECT_EQ(bytesOf(read), bytes);
  EXPECT_EQ(read.decompress(), vector.decompress());
  EXPECT_EQ(read.get(123), vector.get(123));
}

TEST(DragonVectorTest, ReadingRefusesShortOrInconsistentBytes) {
  std::vector<float> data = {0.0f, 5.0f, 0.0f, -3.0f};
  Dragon vector(data.data(), 4, 1, 4, 0.5f);
  auto bytes = bytesOf(vector);
  // Any cut, even at an unaligned offset, is refused.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    std::vector<char> head(bytes.begin(), bytes.begin() + cut);
    EXPECT_THROW(readBack(head), std::invalid_argument) << cut;
  }

  tovel::testing::expectMessages<std::invalid_argument>({
      {[] {
         readBack(bytesFromFields({0, 4, 1, 2, 0, 1, 1, 0}));
       },
       "Dragon vector bytes hold 2 indices but 1 values."},
      {[] {
         // Valid positions for size 4 are 0 to 3.
         readBack(bytesFromFields({0, 4, 1, 1, 4, 1, 0}));
       },
       "Dragon vector bytes hold position 4, at or past its uncompressed "
       "size 4."},
      {[] {
         readBack(bytesFromFields({0, 0, 1, 1, 0, 1, 0}));
       },
       "Dragon vector bytes hold position 0, at or past its uncompressed "
       "size 0."},
      {[] {
         // 16 bytes of leading words plus 4 × 4294967295 for the indices make 17179869196. In 32
         // bits that sum would wrap to 12, which the 20 bytes given would satisfy.
         readBack(bytesFromFields({0, 4, 1, 0xFFFFFFFF, 0}));
       },
       "Compressed vector is truncated: it needs at least 17179869196 bytes "
       "but has 20."},
  });
}

}  // namespace
}  // namespace velmora::compression
