/*
 * Drives the type that can hold either compression scheme through its free functions: compress by
 * scheme name, serialize, read back by the first field, and concatenate. The helpers turn a vector
 * into bytes and bytes into a vector, so tests compare whole vectors by their byte form. Expected
 * sizes and seeds are worked out by hand from the field layout. Concatenation is checked against
 * separately decompressed parts: Dragon parts add up, while count sketches average over their
 * rows.
 */
#include <velmora/compression/AnyCompressedVector.h>
#include <velmora/utils/Random.h>

#include "compression/CompressionTestUtils.h"
#include "core/MessageCases.h"

#include <gtest/gtest.h>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace velmora::compression {
namespace {

using testing::bytesFromFields;
using testing::bytesOf;
using testing::fieldsOf;
using testing::normalData;

// For count_sketch, sampleSize is the number of rows and seed is the first row's seed; later rows
// count up from it.
AnyCompressedVector compress(const std::vector<float>& data,
                             const std::string& scheme, float density,
                             uint32_t seed, uint32_t sampleSize) {
  return compressVector(data.data(), data.size(), scheme, density, seed,
                        sampleSize);
}

// Goes through the common CompressedVector interface, so one helper serves both schemes.
std::vector<char> bytesOfAny(const AnyCompressedVector& vector) {
  return bytesOf(asCompressedVector(vector));
}

AnyCompressedVector read(const std::vector<char>& bytes) {
  return deserializeCompressedVector(bytes.data(), bytes.size());
}

// Index 0 is the Dragon alternative and index 1 the count sketch, so the order of the alternatives
// matters here.
TEST(AnyCompressedVectorTest, SchemeNamesMatchInAnyCase) {
  auto data = normalData(100, 1);
  for (const char* name : {"dragon", "DRAGON", "Dragon", "dRaGoN"}) {
    EXPECT_EQ(compress(data, name, 0.1f, 1, 50).index(), 0u) << name;
  }
  for (const char* name : {"count_sketch", "COUNT_SKETCH", "Count_Sketch"}) {
    EXPECT_EQ(compress(data, name, 0.1f, 1, 3).index(), 1u) << name;
  }
  const char* invalid = "Invalid compression scheme specified.";
  // Case is ignored but nothing else is: a hyphen for the underscore, an empty name and a trailing
  // space are each refused.
  tovel::testing::expectMessages<std::invalid_argument>({
      {[&] { compress(data, "count-sketch", 0.1f, 1, 3); }, invalid},
      {[&] { compress(data, "", 0.1f, 1, 3); }, invalid},
      {[&] { compress(data, "dragon ", 0.1f, 1, 3); }, invalid},
  });
}

TEST(AnyCompressedVectorTest, CountSketchRowsUseConsecutiveWrappingSeeds) {
  auto data = normalData(10, 2);
  auto fields = fieldsOf(
      bytesOfAny(compress(data, "count_sketch", 0.5f, 4294967295u, 2)));
  // In order: scheme 1, size 10, 2 rows, 2 bucket seeds, then 2 sign seeds. Row 1 has seed
  // 4294967295 + 1, which wraps to 0 in 32 bits, and both seed lists are the same.
  EXPECT_EQ(
      std::vector<uint32_t>(fields.begin(), fields.begin() + 9),
      (std::vector<uint32_t>{1, 10, 2, 2, 4294967295u, 0, 2, 4294967295u, 0}));
}

TEST(AnyCompressedVectorTest, RefusesVectorsBeyondTheSizeField) {
  // The count is checked before the data is touched.
  tovel::testing::expectMessages<std::invalid_argument>({
      {[] { compressVector(nullptr, 4294967296ull, "dragon", 0.1f, 1, 10); },
       "Cannot compress 4294967296 elements; a compressed vector holds at "
       "most 4294967295."},
  });
  // An excessive row count is refused with std::length_error, unlike the element count above,
  // which gives std::invalid_argument.
  auto data = normalData(10, 3);
  EXPECT_THROW(compress(data, "count_sketch", 0.5f, 1, 300000000),
               std::length_error);
}

TEST(AnyCompressedVectorTest, ReadingChoosesTheSchemeByTheFirstField) {
  auto data = normalData(100, 4);
  for (const char* scheme : {"dragon", "count_sketch"}) {
    auto bytes = bytesOfAny(compress(data, scheme, 0.1f, 3, 20));
    auto vector = read(bytes);
    // The scheme field is 0 for dragon and 1 for count_sketch, so on a little-endian machine its
    // first byte is enough to tell them apart.
    EXPECT_EQ(vector.index(), bytes[0] == 0 ? 0u : 1u);
    EXPECT_EQ(bytesOfAny(vector), bytes);
    // Each proper prefix must throw, from no bytes at all to one byte short, so that no cut is
    // read as a smaller vector.
    for (size_t cut = 0; cut < bytes.size(); cut++) {
      EXPECT_THROW(read(std::vector<char>(bytes.begin(), bytes.begin() + cut)),
                   std::invalid_argument)
          << scheme << " " << cut;
    }
  }
  const char* unsupported =
      "Compression Scheme not supported. Only supports dragon and count_sketch";
  tovel::testing::expectMessages<std::invalid_argument>({
      {[] {
         // The scheme is judged before the rest of the bytes: a full five-field header and a lone
         // field 7 get the same message. Three bytes cannot hold the scheme field, so they are
         // reported as truncated instead.
         read(bytesFromFields({2, 0, 0, 0, 0}));
       },
       unsupported},
      {[] { read(bytesFromFields({7})); }, unsupported},
      {[] {
         read({0, 0, 0});
       },
       "Compressed vector is truncated: it needs at least 4 bytes but has 3."},
  });
}

TEST(AnyCompressedVectorTest, ConcatenatedDragonVectorsSum) {
  auto x = normalData(1000, 5);
  auto y = normalData(1000, 6);
  auto a = compress(x, "dragon", 0.05f, 1, 500);
  auto b = compress(y, "dragon", 0.02f, 2, 500);
  // The expected sum is built from the two decompressed parts before joining. One float addition
  // per position gives the same result in either order, so exact equality can be asked for.
  auto sum = asCompressedVector(a).decompress();
  auto second = asCompressedVector(b).decompress();
  for (size_t i = 0; i < sum.size(); i++) {
    sum[i] += second[i];
  }

  // Both parts pass through bytes first, so vectors that were read, not just freshly compressed
  // ones, must be joinable.
  std::vector<AnyCompressedVector> parts = {read(bytesOfAny(a)),
                                            read(bytesOfAny(b))};
  auto joined = concatenateCompressedVectors(std::move(parts));
  // 1000 × 0.05 keeps 50 entries and 1000 × 0.02 keeps 20. Joining puts them side by side without
  // merging, so the size is 20 header bytes plus 8 for each of 70 entries, 580 in all.
  EXPECT_EQ(bytesOfAny(joined).size(), 20u + 8 * (50 + 20));
  EXPECT_EQ(asCompressedVector(read(bytesOfAny(joined))).decompress(), sum);
}

TEST(AnyCompressedVectorTest, ConcatenatedCountSketchesAverage) {
  auto x = normalData(1000, 7);
  auto y = normalData(1000, 8);
  auto a = compress(x, "count_sketch", 0.1f, 1, 3);
  auto b = compress(y, "count_sketch", 0.1f, 100, 2);
  auto ax = asCompressedVector(a).decompress();
  auto by = asCompressedVector(b).decompress();
  auto joined = concatenateCompressedVectors({a, b});
  // Each row costs 12 bytes for its two seeds and its length, plus 101 floats (1000 × 0.1, made
  // odd): 20 + 5 × 416 = 2100 bytes.
  EXPECT_EQ(bytesOfAny(joined).size(), 20u + 5 * (12 + 4 * 101));
  auto mean = asCompressedVector(joined).decompress();
  for (size_t i = 0; i < mean.size(); i++) {
    // Five rows: three of x's and two of y's.
    EXPECT_NEAR(mean[i], (3 * ax[i] + 2 * by[i]) / 5, 1e-5f) << i;
  }
}

TEST(AnyCompressedVectorTest, ConcatenationRefusesEmptyAndMixedLists) {
  auto data = normalData(1000, 9);
  auto dragon = compress(data, "dragon", 0.1f, 1, 100);
  auto sketch = compress(data, "count_sketch", 0.1f, 1, 2);
  auto narrow = compress(data, "count_sketch", 0.05f, 1, 2);
  // std::logic_error is the common base of the standard exceptions involved; the differing-size
  // refusal, for one, is a std::length_error.
  tovel::testing::expectMessages<std::logic_error>({
      {[] { concatenateCompressedVectors({}); },
       "No compressed vectors provided for concatenating."},
      {[&] {
         concatenateCompressedVectors({dragon, sketch});
       },
       "Cannot extend a DragonVector with a CountSketch"},
      {[&] {
         concatenateCompressedVectors({sketch, dragon});
       },
       "Cannot extend a CountSketch with a DragonVector"},
      {[&] {
         // The first two agree (rows of 101) and the third has rows of 51, so the check must reach
         // past the second element.
         concatenateCompressedVectors({sketch, sketch, narrow});
       },
       "Cannot extend a count sketch with another count sketch of different "
       "size."},
  });
  EXPECT_EQ(bytesOfAny(concatenateCompressedVectors({dragon})),
            bytesOfAny(dragon));
}

}  // namespace
}  // namespace velmora::compression
