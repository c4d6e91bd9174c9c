#include "support/PointerStreams.h"

#include <velmora/hashing/DWTAHashFunction.h>
#include <velmora/hashing/DensifiedMinHash.h>
#include <velmora/hashing/FastSRP.h>
#include <velmora/hashing/HashUtils.h>
#include <velmora/hashing/MinHash.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/InstructionSet.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace velmora::hashing {
namespace {

std::vector<uint32_t> hashDense(const HashFunction& fn,
                                const std::vector<float>& values) {
  std::vector<uint32_t> out(fn.getNumTables());
  fn.hashSingleDense(values.data(), values.size(), out.data());
  return out;
}

std::vector<uint32_t> hashSparse(const HashFunction& fn,
                                 const std::vector<uint32_t>& indices,
                                 const std::vector<float>& values) {
  std::vector<uint32_t> out(fn.getNumTables());
  fn.hashSingleSparse(indices.data(), values.data(), indices.size(),
                      out.data());
  return out;
}

std::vector<float> randomValues(uint32_t n, uint32_t seed) {
  Mt19937 gen(seed);
  std::vector<float> v(n);
  for (auto& x : v) x = uniformFloat(gen) * 2.0f - 1.0f;
  return v;
}

TEST(Densification, FillsEmptyBinsFromTheirWindow) {
  // Twelve bins: the second window is bins 4..11, so bins 8..11 may only take
  // values that bins 4..11 held.
  std::vector<uint32_t> bins(12, kEmptyBin);
  for (uint32_t b = 0; b < 8; b++) bins[b] = 100 + b;
  densifyHashes(bins.data(), 12);
  for (uint32_t b = 0; b < 8; b++) EXPECT_EQ(bins[b], 100 + b);
  for (uint32_t b = 8; b < 12; b++) {
    EXPECT_GE(bins[b], 104u);
    EXPECT_LE(bins[b], 107u);
  }

  std::vector<uint32_t> empty(12, kEmptyBin);
  densifyHashes(empty.data(), 12);
  EXPECT_EQ(empty, std::vector<uint32_t>(12, 0));

  uint32_t single = kEmptyBin;
  densifyHashes(&single, 1);
  EXPECT_EQ(single, 0u);
}

TEST(DWTA, ConstructionSpreadsEveryBinPositionOverTheSlots) {
  // 2 x 3 bins of 8 positions over 20 features: permutations = ceil(48 / 20).
  DWTAHashFunction fn(20, 2, 3, 6, 8, std::nullopt, 11);
  EXPECT_EQ(fn.getPermutations(), 3u);
  EXPECT_EQ(fn.getRange(), 64u);
  ASSERT_EQ(fn.binMap().size(), 60u);
  std::map<uint32_t, uint32_t> uses;
  for (size_t s = 0; s < 60; s++) {
    ASSERT_LT(fn.binMap()[s], 6u);
    ASSERT_LT(fn.positions()[s], 8u);
    uses[fn.binMap()[s] * 8 + fn.positions()[s]]++;
  }
  // 60 slots over 48 pairs in two blocks: every pair once, twelve twice.
  EXPECT_EQ(uses.size(), 48u);
  uint32_t twice = 0;
  for (auto& [pair, n] : uses) {
    EXPECT_LE(n, 2u);
    twice += n == 2;
  }
  EXPECT_EQ(twice, 12u);
  EXPECT_GE(fn.randDoubleHashSeed(), 1u);

  DWTAHashFunction same(20, 2, 3, 6, 8, std::nullopt, 11);
  EXPECT_EQ(same.binMap(), fn.binMap());
  EXPECT_EQ(same.positions(), fn.positions());
  EXPECT_EQ(same.randDoubleHashSeed(), fn.randDoubleHashSeed());
}

TEST(DWTA, DenseHashKeepsTheFirstWinnerAndPacksBinsHighFirst) {
  DWTAHashFunction fn(16, 3, 4, 9, 8, std::nullopt, 5);
  // All values equal: each bin keeps the first slot met (permutation, then
  // feature order).
  std::vector<float> ones(16, 1.0f);
  std::vector<uint32_t> bins(12, kEmptyBin);
  for (uint32_t p = 0; p < fn.getPermutations(); p++) {
    for (uint32_t f = 0; f < 16; f++) {
      size_t s = p * 16 + f;
      if (bins[fn.binMap()[s]] == kEmptyBin)
        bins[fn.binMap()[s]] = fn.positions()[s];
    }
  }
  auto out = hashDense(fn, ones);
  for (uint32_t t = 0; t < 4; t++) {
    uint32_t expected =
        (bins[3 * t] << 6) + (bins[3 * t + 1] << 3) + bins[3 * t + 2];
    EXPECT_EQ(out[t], expected);
    EXPECT_LT(out[t], 512u);
  }

  // No value beats the lowest float, -inf or NaN: every bin stays empty and
  // contributes binsize - 1.
  for (float bad : {std::numeric_limits<float>::lowest(),
                    -std::numeric_limits<float>::infinity(), std::nanf("")}) {
    EXPECT_EQ(hashDense(fn, std::vector<float>(16, bad)),
              std::vector<uint32_t>(4, 511u));
  }
}

TEST(DWTA, DenseHashEqualsTheSlotScanOnRandomValues) {
  DWTAHashFunction fn(40, 3, 10, 9, 8, std::nullopt, 11);
  Mt19937 gen(3);
  for (int trial = 0; trial < 20; trial++) {
    std::vector<float> values(40);
    for (auto& v : values)
      v = static_cast<float>(uniformBelow(gen, 7));  // ties
    std::vector<uint32_t> bins(30, kEmptyBin);
    std::vector<float> best(30, std::numeric_limits<float>::lowest());
    for (uint32_t p = 0; p < fn.getPermutations(); p++) {
      for (uint32_t f = 0; f < 40; f++) {
        size_t s = p * 40 + f;
        uint32_t b = fn.binMap()[s];
        if (b < 30 && best[b] < values[f]) {
          best[b] = values[f];
          bins[b] = fn.positions()[s];
        }
      }
    }
    auto out = hashDense(fn, values);
    for (uint32_t t = 0; t < 10; t++) {
      uint32_t expected = ((bins[3 * t] & 7) << 6) +
                          ((bins[3 * t + 1] & 7) << 3) + (bins[3 * t + 2] & 7);
      ASSERT_EQ(out[t], expected);
    }
  }
}

// The row kernels this machine offers follow the processor and the setting
// that caps it (ctest also runs these tests capped at avx2 and at baseline).
TEST(DWTA, RowKernelsAreThoseOfTheWidestInstructionSet) {
  const auto kernels = DWTAHashFunction::rowKernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.front(), instructionSetName(widestInstructionSet()));
  EXPECT_EQ(kernels.back(), "baseline");
  const char* cap = std::getenv("VELMORA_INSTRUCTION_SET");
  if (cap != nullptr && std::string(cap) == "baseline") {
    EXPECT_EQ(kernels.size(), 1u);
  }
  if (cap != nullptr && std::string(cap) == "avx2") {
    EXPECT_NE(kernels.front(), "avx512");
  }
  DWTAHashFunction fn(8, 2, 3, 6, 8, std::nullopt, 1);
  std::vector<float> row(8, 1.0f);
  std::vector<uint32_t> out(3);
  EXPECT_THROW(fn.hashDenseRowsWith("sse9", row.data(), 1, 8, out.data()),
               std::invalid_argument);
}

TEST(DWTA, RowsAtOnceEqualRowByRow) {
  // Ties, the special values, and counts around the rows every row kernel
  // hashes together (8, 16 or 32); shapes whose bins have the same number of
  // slots, uneven numbers (more permutations than the bins need, a dimension
  // that does not divide the bin slots), bins without slots (explicit
  // permutations too few for the bins), both bin sizes, and dimensions with
  // and without whole blocks of every lane count.
  struct Shape {
    uint32_t dim, hashes_per_table, num_tables, binsize;
    std::optional<uint32_t> permutations;
  };
  const Shape shapes[] = {{40, 3, 10, 8, std::nullopt},
                          {37, 3, 10, 8, 9u},
                          {37, 4, 7, 4, 2u},
                          {256, 5, 7, 8, std::nullopt},
                          {256, 3, 40, 4, 1u},
                          {50, 2, 6, 16, 11u},
                          {64, 4, 15, 8, std::nullopt},
                          {8, 2, 5, 4, std::nullopt},
                          {8, 3, 6, 8, 1u},
                          {1000, 3, 20, 8, std::nullopt},
                          {1000, 6, 12, 4, 3u},
                          {7, 1, 3, 4, std::nullopt},
                          {5, 2, 4, 4, 1u}};
  const float specials[] = {std::numeric_limits<float>::lowest(),
                            -std::numeric_limits<float>::infinity(),
                            std::nanf(""), 0.0f, -0.0f};
  const auto kernels = DWTAHashFunction::rowKernels();
  for (const Shape& shape : shapes) {
    const uint32_t dim = shape.dim, tables = shape.num_tables;
    for (uint32_t count :
         {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 64u, 70u}) {
      SCOPED_TRACE(std::to_string(dim) + " dims, " + std::to_string(count) +
                   " rows");
      uint32_t log_binsize = 0;
      while ((2u << log_binsize) <= shape.binsize) log_binsize++;
      DWTAHashFunction fn(dim, shape.hashes_per_table, tables,
                          log_binsize * shape.hashes_per_table, shape.binsize,
                          shape.permutations, 11 + count);
      Mt19937 gen(count);
      std::vector<float> rows(count * dim);
      for (size_t i = 0; i < rows.size(); i++) {
        rows[i] = i % 13 == 0 ? specials[i % 5]
                              : static_cast<float>(uniformBelow(gen, 7));
      }
      std::vector<uint32_t> together(count * tables);
      fn.hashDenseRows(rows.data(), count, dim, together.data());
      // Table by table, into a wider array.
      const uint64_t stride = count + 3;
      std::vector<uint32_t> by_table(tables * stride, 7);
      fn.hashDenseRowsByTable(rows.data(), count, dim, by_table.data(), stride);
      for (uint32_t r = 0; r < count; r++) {
        std::vector<float> row(rows.begin() + r * dim,
                               rows.begin() + (r + 1) * dim);
        auto expected = hashDense(fn, row);
        ASSERT_EQ(std::vector<uint32_t>(together.begin() + r * tables,
                                        together.begin() + (r + 1) * tables),
                  expected)
            << r;
        for (uint32_t t = 0; t < tables; t++) {
          ASSERT_EQ(by_table[t * stride + r], expected[t]) << r << " " << t;
        }
      }
      for (uint32_t t = 0; t < tables; t++) {
        EXPECT_EQ(by_table[t * stride + count], 7u);
      }
      // Every kernel the machine has gives what the chosen one gives.
      for (const std::string& kernel : kernels) {
        std::vector<uint32_t> through(count * tables + 1, 7);
        fn.hashDenseRowsWith(kernel, rows.data(), count, dim, through.data());
        ASSERT_EQ(std::vector<uint32_t>(through.begin(), through.end() - 1),
                  together)
            << kernel;
        EXPECT_EQ(through.back(), 7u) << kernel;
      }

      // Rows shorter than the input dimension lack the last features.
      const uint32_t short_dim = dim * 2 / 3;
      std::vector<uint32_t> shorter(count * tables);
      std::vector<float> short_rows(rows.begin(),
                                    rows.begin() + count * short_dim);
      std::vector<uint32_t> short_expected(count * tables);
      for (uint32_t r = 0; r < count; r++) {
        fn.hashSingleDense(short_rows.data() + r * short_dim, short_dim,
                           short_expected.data() + r * tables);
      }
      for (const std::string& kernel : kernels) {
        fn.hashDenseRowsWith(kernel, short_rows.data(), count, short_dim,
                             shorter.data());
        ASSERT_EQ(shorter, short_expected) << kernel;
      }
    }
  }
  // Another function without a batch form of its own takes the same road.
  FastSRP srp(40, 4, 5, 16, 2);
  std::vector<float> rows = randomValues(3 * 40, 9);
  std::vector<uint32_t> together(3 * srp.getNumTables());
  srp.hashDenseRows(rows.data(), 3, 40, together.data());
  std::vector<uint32_t> by_table(3 * srp.getNumTables());
  srp.hashDenseRowsByTable(rows.data(), 3, 40, by_table.data(), 3);
  for (uint32_t t = 0; t < srp.getNumTables(); t++) {
    EXPECT_EQ(by_table[t * 3 + 1], together[srp.getNumTables() + t]);
  }
  EXPECT_EQ(
      std::vector<uint32_t>(together.begin() + srp.getNumTables(),
                            together.begin() + 2 * srp.getNumTables()),
      hashDense(srp, std::vector<float>(rows.begin() + 40, rows.begin() + 80)));
}

TEST(DWTA, SparseMatchesDenseWhenEveryBinIsWonAndEmptyInputIsZero) {
  DWTAHashFunction fn(64, 3, 10, 9, 8, std::nullopt, 3);
  auto values = randomValues(64, 9);
  std::vector<uint32_t> indices(64);
  for (uint32_t i = 0; i < 64; i++) indices[i] = i;
  EXPECT_EQ(hashSparse(fn, indices, values), hashDense(fn, values));
  EXPECT_EQ(hashSparse(fn, {}, {}), std::vector<uint32_t>(10, 0));

  // Indices out of range and over-long dense inputs are refused.
  EXPECT_THROW(hashSparse(fn, {64}, {1.0f}), std::invalid_argument);
  EXPECT_THROW(hashDense(fn, std::vector<float>(65, 1.0f)),
               std::invalid_argument);
}

TEST(DWTA, RefusesShapesItCannotHash) {
  EXPECT_THROW(DWTAHashFunction(0, 2, 2, 6, 8, std::nullopt, 1),
               std::invalid_argument);
  EXPECT_THROW(DWTAHashFunction(10, 2, 0, 6, 8, std::nullopt, 1),
               std::invalid_argument);
  EXPECT_THROW(DWTAHashFunction(10, 2, 2, 32, 8, std::nullopt, 1),
               std::invalid_argument);
  EXPECT_THROW(DWTAHashFunction(10, 11, 2, 6, 8, std::nullopt, 1),
               std::invalid_argument);
}

TEST(DWTA, ArchiveFormRestoresRangeFromTheBinsize) {
  DWTAHashFunction fn(30, 3, 5, 4, 8, std::nullopt, 17);
  std::stringstream bytes;
  ar::serialize(fn.toArchive(), bytes);
  auto tree = ar::deserialize(bytes);
  EXPECT_EQ(tree->getAs<std::string>("type"), "dwta");
  auto loaded = DWTAHashFunction::fromArchive(*tree);
  EXPECT_EQ(loaded->getRange(), 512u);  // 2^(3 x 3), not 2^4
  auto values = randomValues(30, 2);
  EXPECT_EQ(hashDense(*loaded, values), hashDense(fn, values));
  EXPECT_EQ(hashSparse(*loaded, {1, 5, 29}, {0.5f, -1.0f, 2.0f}),
            hashSparse(fn, {1, 5, 29}, {0.5f, -1.0f, 2.0f}));

  DWTAHashFunction odd(30, 2, 2, 6, 6, std::nullopt, 17);
  auto odd_loaded = DWTAHashFunction::fromArchive(*odd.toArchive());
  EXPECT_EQ(odd_loaded->getBinsize(), 4u);
  EXPECT_EQ(odd_loaded->getRange(), 16u);

  // A bin map that does not match input_dim x permutations is refused.
  auto saved = fn.toArchive();
  auto map = ar::Map::make();
  for (const auto& [key, child] : saved->map()) {
    if (key != "bin_map") map->set(key, child);
  }
  map->set("bin_map", ar::value(std::vector<uint32_t>(3, 0)));
  EXPECT_THROW(DWTAHashFunction::fromArchive(*map), std::invalid_argument);
}

TEST(DWTA, CopyWithNewSeedsKeepsTheShape) {
  setSeed(1);
  DWTAHashFunction fn(30, 3, 5, 4, 8, 2u, 17);
  auto copy = fn.copyWithNewSeeds();
  auto& dwta = dynamic_cast<DWTAHashFunction&>(*copy);
  EXPECT_EQ(dwta.getPermutations(), 2u);
  EXPECT_EQ(dwta.getRange(), 512u);
  EXPECT_EQ(dwta.getNumTables(), 5u);
  EXPECT_NE(dwta.binMap(), fn.binMap());
}

// Every member must hash identically after its binary round trip through a
// polymorphic pointer, the way neuron indexes and older models hold them.
TEST(HashFunctions, BinaryFormRoundTripsThroughThePolymorphicPointer) {
  std::vector<std::shared_ptr<HashFunction>> functions = {
      std::make_shared<DWTAHashFunction>(40, 2, 6, 6, 8, std::nullopt, 1),
      std::make_shared<FastSRP>(40, 5, 6, 0xFFFFFFFFu, 2),
      std::make_shared<DensifiedMinHash>(2, 6, 1000, 3),
      std::make_shared<MinHash>(2, 6, 1000, 4),
  };
  const char* names[] = {
      "velmora::hashing::DWTAHashFunction", "velmora::hashing::FastSRP",
      "velmora::hashing::DensifiedMinHash", "velmora::hashing::MinHash"};
  std::vector<uint32_t> indices = {0, 7, 13, 39};
  std::vector<float> values = {1.0f, -2.0f, 0.5f, 3.0f};
  auto dense = randomValues(40, 5);
  for (size_t i = 0; i < functions.size(); i++) {
    std::string bytes = testing::writePointer(functions[i]);
    EXPECT_NE(bytes.find(names[i]), std::string::npos);
    auto loaded = testing::readPointer<HashFunction>(bytes);
    ASSERT_EQ(loaded->getName(), functions[i]->getName());
    EXPECT_EQ(loaded->getRange(), functions[i]->getRange());
    EXPECT_EQ(hashSparse(*loaded, indices, values),
              hashSparse(*functions[i], indices, values));
    if (i < 2) {
      EXPECT_EQ(hashDense(*loaded, dense), hashDense(*functions[i], dense));
    }
    // Any truncation fails with an exception, never a crash.
    for (size_t cut : {size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
      EXPECT_ANY_THROW(
          testing::readPointer<HashFunction>(bytes.substr(0, cut)));
    }

    // DWTA and FastSRP also have the portable form: the same fields after
    // the byte-order flag, under the same registered name.
    if (i >= 2) {
      EXPECT_ANY_THROW(testing::writePortablePointer(functions[i]));
      continue;
    }
    std::string portable = testing::writePortablePointer(functions[i]);
    EXPECT_EQ(portable, "\x01" + bytes);
    auto from_portable = testing::readPortablePointer<HashFunction>(portable);
    ASSERT_EQ(from_portable->getName(), functions[i]->getName());
    EXPECT_EQ(hashSparse(*from_portable, indices, values),
              hashSparse(*functions[i], indices, values));
    EXPECT_EQ(hashDense(*from_portable, dense),
              hashDense(*functions[i], dense));
    for (size_t cut : {size_t{0}, size_t{1}, portable.size() - 1}) {
      EXPECT_ANY_THROW(
          testing::readPortablePointer<HashFunction>(portable.substr(0, cut)));
    }
  }
}

TEST(DWTA, PortableFormRefusesCountsLargerThanTheStream) {
  auto fn = std::make_shared<DWTAHashFunction>(40, 2, 6, 6, 8, std::nullopt, 1);
  std::string bytes = testing::writePortablePointer<HashFunction>(fn);
  // Flag, type word, name, object word, then eight counters before the
  // bin_map count.
  size_t count_at = 1 + 4 + 8 +
                    std::string("velmora::hashing::DWTAHashFunction").size() +
                    4 + 8 * 4;
  uint64_t stored = 0;
  std::memcpy(&stored, &bytes[count_at], 8);
  ASSERT_EQ(stored, fn->binMap().size());
  uint64_t hostile = 1ull << 26;
  std::memcpy(&bytes[count_at], &hostile, 8);
  // Refused by the count check, before a vector of 2^26 entries exists.
  EXPECT_EQ(bytes.size() - count_at - 8 < hostile, true);
  try {
    testing::readPortablePointer<HashFunction>(bytes);
    FAIL();
  } catch (const std::exception& e) {
    // The bytes 2^26 four-byte entries need.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to read 268435456 bytes", 0),
              0u)
        << e.what();
  }
}

TEST(DWTA, StreamAndFileFormsKeepEveryField) {
  DWTAHashFunction fn(25, 2, 3, 6, 8, std::nullopt, 8);
  std::stringstream stream;
  fn.saveStream(stream);
  // Eight counters, two arrays of 25 x 2 slots with their counts, the seed.
  EXPECT_EQ(stream.str().size(), 8 * 4 + 2 * (8 + 50 * 4) + 4u);
  auto loaded = DWTAHashFunction::loadStream(stream);
  EXPECT_EQ(loaded->binMap(), fn.binMap());
  EXPECT_EQ(loaded->positions(), fn.positions());
  EXPECT_EQ(loaded->randDoubleHashSeed(), fn.randDoubleHashSeed());
  EXPECT_EQ(loaded->getRange(), fn.getRange());

  std::string path = ::testing::TempDir() + "dwta_fn.bin";
  fn.save(path);
  EXPECT_EQ(DWTAHashFunction::load(path)->binMap(), fn.binMap());
  std::remove(path.c_str());
  EXPECT_THROW(DWTAHashFunction::load(path), std::runtime_error);
}

// Every shape the constructor builds comes back field by field and hashes
// alike, whatever its range and binsize: ranges narrower or wider than the
// values, binsizes that are not powers of two, explicit permutations that
// leave bins without slots.
TEST(DWTA, StreamFormLoadsEveryShapeTheConstructorBuilds) {
  struct Shape {
    uint32_t dim, hashes_per_table, num_tables, range_pow, binsize;
    std::optional<uint32_t> permutations;
  };
  std::vector<Shape> shapes;
  for (uint32_t per_table = 1; per_table <= 6; per_table++) {
    for (uint32_t binsize = 2; binsize <= 16; binsize++) {
      uint32_t log_binsize = 0;
      while ((2u << log_binsize) <= binsize) log_binsize++;
      if (log_binsize * per_table >= 32) continue;
      for (uint32_t range_pow : {1u, 3u, 7u, 12u, 20u, 31u}) {
        shapes.push_back({48, per_table, 3, range_pow, binsize, std::nullopt});
      }
    }
  }
  shapes.push_back({256, 4, 32, 3, 8, std::nullopt});
  shapes.push_back({5, 4, 6, 0, 4, 1u});      // 5 slots for 96 positions
  shapes.push_back({9, 2, 3, 2, 3, 0u});      // no slot at all
  shapes.push_back({40, 31, 2, 31, 2, std::nullopt});
  shapes.push_back({40, 40, 2, 0, 1, std::nullopt});  // binsize 1
  shapes.push_back({70, 1, 2, 5, 65535, 1u});
  shapes.push_back({70, 1, 1, 16, (1u << 20) + 7, 1u});
  // Few inputs and many tables: most bins, and whole tables, without slots.
  for (uint32_t permutations : {1u, 2u, 3u}) {
    shapes.push_back({5, 3, 500, 9, 8, permutations});
    shapes.push_back({6, 1, 3000, 3, 8, permutations});
    shapes.push_back({7, 5, 200, 15, 8, permutations});
    shapes.push_back({5, 2, 300, 4, 5, permutations});
    shapes.push_back({8, 4, 1000, 0, 1, permutations});
  }
  uint32_t seed = 1;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE("dim " + std::to_string(shape.dim) + ", " +
                 std::to_string(shape.hashes_per_table) + " per table, " +
                 std::to_string(shape.num_tables) + " tables, range 2^" +
                 std::to_string(shape.range_pow) + ", binsize " +
                 std::to_string(shape.binsize));
    DWTAHashFunction fn(shape.dim, shape.hashes_per_table, shape.num_tables,
                        shape.range_pow, shape.binsize, shape.permutations,
                        seed++);
    std::stringstream stream;
    fn.saveStream(stream);
    const std::string bytes = stream.str();
    std::shared_ptr<DWTAHashFunction> loaded;
    ASSERT_NO_THROW(loaded = DWTAHashFunction::loadStream(stream));
    EXPECT_EQ(loaded->getNumTables(), fn.getNumTables());
    EXPECT_EQ(loaded->getRange(), fn.getRange());
    EXPECT_EQ(loaded->getHashesPerTable(), fn.getHashesPerTable());
    EXPECT_EQ(loaded->getInputDim(), fn.getInputDim());
    EXPECT_EQ(loaded->getBinsize(), fn.getBinsize());
    EXPECT_EQ(loaded->getLogBinsize(), fn.getLogBinsize());
    EXPECT_EQ(loaded->getPermutations(), fn.getPermutations());
    EXPECT_EQ(loaded->binMap(), fn.binMap());
    EXPECT_EQ(loaded->positions(), fn.positions());
    EXPECT_EQ(loaded->randDoubleHashSeed(), fn.randDoubleHashSeed());
    std::stringstream again;
    loaded->saveStream(again);
    EXPECT_EQ(again.str(), bytes);

    // Ties among small integers make many bins be won by their first slot.
    const uint32_t rows = 35;
    Mt19937 gen(seed);
    std::vector<float> values(rows * shape.dim);
    for (auto& v : values) v = static_cast<float>(uniformBelow(gen, 9));
    const uint32_t tables = fn.getNumTables();
    std::vector<uint32_t> expected(rows * tables), together(rows * tables);
    fn.hashDenseRows(values.data(), rows, shape.dim, expected.data());
    loaded->hashDenseRows(values.data(), rows, shape.dim, together.data());
    EXPECT_EQ(together, expected);
    for (uint32_t r = 0; r < 3; r++) {
      std::vector<float> row(values.begin() + r * shape.dim,
                             values.begin() + (r + 1) * shape.dim);
      EXPECT_EQ(hashDense(*loaded, row), hashDense(fn, row));
      // Rows at once hash as one row does, also for an odd binsize.
      EXPECT_EQ(std::vector<uint32_t>(expected.begin() + r * tables,
                                      expected.begin() + (r + 1) * tables),
                hashDense(fn, row));
      std::vector<uint32_t> indices = {r, r + 2, shape.dim - 1};
      std::vector<float> sparse = {1.5f, -0.5f, float(r)};
      EXPECT_EQ(hashSparse(*loaded, indices, sparse),
                hashSparse(fn, indices, sparse));
    }
  }
}

// The stream form of a function of hashes_per_table x num_tables bins of
// 2^log_binsize positions whose few slots (input_dim x 1) name `bins`.
std::string claimedBinsStream(uint32_t hashes_per_table, uint32_t num_tables,
                              uint32_t log_binsize,
                              const std::vector<uint32_t>& bins,
                              const std::vector<uint32_t>& positions) {
  std::string bytes;
  auto put = [&](auto value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
  };
  const uint32_t num_hashes = hashes_per_table * num_tables;
  for (uint32_t field :
       {num_tables, 1u << (log_binsize * hashes_per_table), hashes_per_table,
        num_hashes, static_cast<uint32_t>(bins.size()), 1u << log_binsize,
        log_binsize, 1u}) {
    put(field);
  }
  for (const auto* values : {&bins, &positions}) {
    put(static_cast<uint64_t>(values->size()));
    for (uint32_t v : *values) put(v);
  }
  put(uint32_t{7});
  return bytes;
}

// A file costs what its slots hold, whatever number of bins it claims: up to
// the 32-bit bound, it loads and saves back the same bytes. Its hashes are
// those of its bins: a table whose bins no slot names has the value of empty
// bins (binsize - 1 each), rows at once as row by row.
TEST(DWTA, FilesClaimingFarMoreBinsThanSlotsLoadAsTheyAre) {
  struct Claim {
    uint32_t hashes_per_table, num_tables, log_binsize;
    std::vector<uint32_t> bins, positions;
  };
  const Claim claims[] = {
      {1, (1u << 24), 0, {0, 1, 2}, {0, 0, 0}},
      {1, (1u << 28), 0, {5}, {0}},
      {4, (1u << 26), 2, {3, (1u << 28) - 1, 3}, {1, 2, 3}},
      {1, 0xFFFFFFFFu, 0, {0xFFFFFFFEu, 0, 77}, {0, 0, 0}},
      {3, 1u << 14, 3, {7, 40000, 8, 49151, 0}, {5, 1, 7, 0, 2}},
  };
  for (const Claim& claim : claims) {
    SCOPED_TRACE(std::to_string(claim.num_tables) + " tables");
    const std::string bytes =
        claimedBinsStream(claim.hashes_per_table, claim.num_tables,
                          claim.log_binsize, claim.bins, claim.positions);
    std::stringstream stream(bytes);
    std::shared_ptr<DWTAHashFunction> loaded;
    ASSERT_NO_THROW(loaded = DWTAHashFunction::loadStream(stream));
    EXPECT_EQ(loaded->getNumTables(), claim.num_tables);
    EXPECT_EQ(loaded->binMap(), claim.bins);
    std::stringstream again;
    loaded->saveStream(again);
    EXPECT_EQ(again.str(), bytes);
  }

  // Few enough tables to hash: 2^14 tables of three bins of eight
  // positions, five slots, each the only slot of its bin and so its winner
  // for any value but the lowest. Bins 0 (table 0), 7 and 8 (table 2),
  // 40000 (table 13333) and 49151 (table 16383) are named; every other
  // table is of empty bins.
  const Claim& small = claims[4];
  std::stringstream stream(
      claimedBinsStream(small.hashes_per_table, small.num_tables,
                        small.log_binsize, small.bins, small.positions));
  auto fn = DWTAHashFunction::loadStream(stream);
  const uint32_t dim = 5, rows = 40, tables = small.num_tables;
  std::vector<uint32_t> table_values(tables, 511u);
  table_values[0] = (2u << 6) + (7u << 3) + 7u;
  table_values[2] = (7u << 6) + (5u << 3) + 7u;
  table_values[13333] = (7u << 6) + (1u << 3) + 7u;
  table_values[16383] = (7u << 6) + (7u << 3) + 0u;
  Mt19937 gen(4);
  std::vector<float> values(rows * dim);
  for (auto& v : values) v = static_cast<float>(uniformBelow(gen, 4)) - 1.0f;
  std::vector<uint32_t> together(rows * tables);
  fn->hashDenseRows(values.data(), rows, dim, together.data());
  for (uint32_t r = 0; r < rows; r++) {
    std::vector<float> row(values.begin() + r * dim,
                           values.begin() + (r + 1) * dim);
    ASSERT_EQ(hashDense(*fn, row), table_values) << r;
    ASSERT_TRUE(std::equal(table_values.begin(), table_values.end(),
                           together.begin() + r * tables))
        << r;
  }
}

// A stream no constructor writes is refused: the eight counters are
// num_tables, range, hashes_per_table, num_hashes, input_dim, binsize,
// log_binsize and permutations.
TEST(DWTA, StreamFormRefusesFieldsNoConstructorWrites) {
  DWTAHashFunction fn(6, 2, 3, 4, 8, std::nullopt, 5);
  std::stringstream stream;
  fn.saveStream(stream);
  const std::string bytes = stream.str();
  auto with = [&](std::vector<std::pair<size_t, uint32_t>> fields) {
    std::string damaged = bytes;
    for (auto [field, value] : fields) {
      std::memcpy(&damaged[4 * field], &value, 4);
    }
    std::stringstream in(damaged);
    return DWTAHashFunction::loadStream(in);
  };
  const std::pair<std::vector<std::pair<size_t, uint32_t>>, const char*>
      refused[] = {
          {{{1, 0}}, "DWTA range 0 is not a power of two."},
          {{{1, 3}}, "DWTA range 3 is not a power of two."},
          {{{1, 24}}, "DWTA range 24 is not a power of two."},
          {{{1, 0x80000001u}}, "DWTA range 2147483649 is not a power of two."},
          {{{1, 0xFFFFFFFFu}}, "DWTA range 4294967295 is not a power of two."},
          {{{5, 16}}, "DWTA binsize 16 is not of log_binsize 3"},
          {{{5, 7}}, "DWTA binsize 7 is not of log_binsize 3"},
          {{{5, 0}}, "DWTA binsize 0 is not of log_binsize 3"},
          {{{6, 4}, {5, 9}}, "DWTA binsize 9 is not of log_binsize 4"},
          {{{6, 16}}, "DWTA log2(binsize) x hashes_per_table must be below 32."},
          // The first position (after eight counters, 48 bins and two
          // counts) past the binsize.
          {{{60, 8}}, "DWTA positions hold 8, past its binsize 8."},
          // 2^31 bins of 2 positions, or 2^29 - 2 bins of 15.
          {{{0, 1u << 30}, {3, 1u << 31}, {5, 2}, {6, 1}},
           "DWTA num_hashes 2147483648 does not fit in 32 bits with bins of "
           "2^1 positions."},
          {{{0, (1u << 28) - 1}, {3, (1u << 29) - 2}, {5, 15}},
           "DWTA num_hashes 536870910 does not fit in 32 bits with bins of 15 "
           "positions."},
          {{{3, 5}}, "DWTA num_hashes must equal hashes_per_table x num_tables."},
      };
  for (const auto& [fields, message] : refused) {
    SCOPED_TRACE(message);
    try {
      with(fields);
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
  // Neighbours of those a constructor writes load: ranges 1 and 2^31, and
  // every binsize of log_binsize 3.
  EXPECT_EQ(with({{1, 1}})->getRange(), 1u);
  EXPECT_EQ(with({{1, 1u << 31}})->getRange(), 1u << 31);
  for (uint32_t binsize = 8; binsize < 16; binsize++) {
    EXPECT_EQ(with({{5, binsize}})->getBinsize(), binsize);
  }
}

TEST(FastSRP, LimitsRangeAndSigns) {
  EXPECT_NO_THROW(FastSRP(4, 31, 1, 0xFFFFFFFFu, 1));
  try {
    FastSRP(4, 32, 1, 0xFFFFFFFFu, 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "For now, we require <31 SRP per hash");
  }
  FastSRP fn(50, 6, 8, 0xFFFFFFFFu, 3);
  EXPECT_EQ(fn.getRange(), 64u);
  EXPECT_EQ(FastSRP(50, 6, 8, 10, 3).getRange(), 10u);
  EXPECT_EQ(hashDense(fn, std::vector<float>(50, 0.0f)),
            std::vector<uint32_t>(8, 0));
  EXPECT_EQ(hashSparse(fn, {}, {}), std::vector<uint32_t>(8, 0));

  // Negating the input flips every bit (no sum is exactly 0 here).
  auto values = randomValues(50, 4);
  std::vector<float> negated(values);
  for (auto& v : negated) v = -v;
  auto a = hashDense(fn, values);
  auto b = hashDense(fn, negated);
  for (uint32_t t = 0; t < 8; t++) {
    EXPECT_LT(a[t], 64u);
    EXPECT_EQ(a[t] ^ b[t], 63u);
  }
  FastSRP same(50, 6, 8, 0xFFFFFFFFu, 3);
  EXPECT_EQ(hashDense(same, values), a);
}

TEST(MinHashFamily, DependOnlyOnTheSetOfIndices) {
  DensifiedMinHash densified(3, 5, 997, 21);
  MinHash minhash(3, 5, 997, 21);
  for (const HashFunction* fn :
       std::initializer_list<const HashFunction*>{&densified, &minhash}) {
    auto base = hashSparse(*fn, {3, 9, 27, 81}, {1, 1, 1, 1});
    EXPECT_EQ(hashSparse(*fn, {81, 3, 27, 9, 3}, {-5, 2, 0, 7, 1}), base);
    for (uint32_t v : base) EXPECT_LT(v, 997u);
    try {
      hashDense(*fn, {1.0f});
      FAIL();
    } catch (const exceptions::NotImplemented& e) {
      EXPECT_STREQ(e.what(),
                   "Function not yet implemented: DensifiedMinHash cannot "
                   "hash dense arrays.");
    }
  }
  EXPECT_EQ(densified.getName(), "DensifiedMinhash");
  EXPECT_EQ(minhash.getName(), "Minhash");
  EXPECT_THROW(densified.toArchive(), std::runtime_error);

  // Without indices: densified bins are 0 and fold to combineHashes(0, 0)...
  uint32_t fold = combineHashes(combineHashes(0, 0), 0);
  EXPECT_EQ(hashSparse(densified, {}, {}),
            std::vector<uint32_t>(5, fold % 997));
  // ... while every classic MinHash stays 0xFFFFFFFF.
  MinHash single(1, 4, 4294967295u, 2);
  EXPECT_EQ(hashSparse(single, {}, {}), std::vector<uint32_t>(4, 0));
}

TEST(MinHash, ArchiveFormKeepsEveryTabulationHash) {
  MinHash fn(2, 3, 1000, 5);
  auto loaded = MinHash::fromArchive(*fn.toArchive());
  EXPECT_EQ(loaded->getRange(), 1000u);
  EXPECT_EQ(loaded->getHashesPerTable(), 2u);
  EXPECT_EQ(hashSparse(*loaded, {1, 2, 400}, {1, 1, 1}),
            hashSparse(fn, {1, 2, 400}, {1, 1, 1}));

  // A list shorter than num_hashes is refused, not read past its end.
  auto saved = fn.toArchive();
  auto map = ar::Map::make();
  for (const auto& [key, child] : saved->map()) {
    if (key != "hash_functions") map->set(key, child);
  }
  auto list = ar::List::make();
  list->append(UniversalHash(1).toArchive());
  map->set("hash_functions", list);
  EXPECT_THROW(MinHash::fromArchive(*map), std::invalid_argument);
}

TEST(FastSRP, HasNoArchiveForm) {
  FastSRP fn(10, 2, 2, 4, 1);
  try {
    fn.toArchive();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot convert hash function to Archive.");
  }
}

}  // namespace
}  // namespace velmora::hashing
