/*
 * Checks the configurations that decide how a layer samples neurons: the parameters autotuning
 * picks, the bytes they are saved as, and the indexes they build. Autotuned results are compared
 * with fixed tables through expectConfig. Saved forms go through dataPart for the bare fields and
 * roundTrip for polymorphic pointers. The index tests rely on the global random engine, so the
 * order of draws after setSeed is part of what they fix.
 */
#include "support/PointerStreams.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>
#include <velmora/core/sampling/FastSRPSamplingConfig.h>
#include <velmora/core/sampling/LshIndex.h>
#include <velmora/core/sampling/RandomSampler.h>
#include <velmora/core/sampling/RandomSamplingConfig.h>
#include <velmora/hashing/DWTAHashFunction.h>
#include <velmora/utils/Random.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <sstream>

namespace velmora::tovel {
namespace {

// One row of a table: dim and sparsity are the inputs to autotuning, the remaining fields are the
// results expected from it.
struct Expected {
  uint32_t dim;
  float sparsity;
  uint32_t num_tables, hashes_per_table, range_pow, binsize, reservoir_size;
};

// Prints dim and sparsity on failure to identify the row. Permutations are not compared here, so
// callers check them separately.
void expectConfig(const DWTASamplingConfig& c, const Expected& e) {
  EXPECT_EQ(c.numTables(), e.num_tables) << e.dim << " " << e.sparsity;
  EXPECT_EQ(c.hashesPerTable(), e.hashes_per_table)
      << e.dim << " " << e.sparsity;
  EXPECT_EQ(c.rangePow(), e.range_pow) << e.dim << " " << e.sparsity;
  EXPECT_EQ(c.binsize(), e.binsize) << e.dim << " " << e.sparsity;
  EXPECT_EQ(c.reservoirSize(), e.reservoir_size) << e.dim << " " << e.sparsity;
}

TEST(DWTASamplingConfig, StandardAutotuneTable) {
  // In these rows range_pow is three times hashes_per_table, since a bin of 8 needs 3 bits: 4
  // hashes give 12.
  const Expected rows[] = {
      {1000, 0.1f, 51, 3, 9, 8, 4},     {1000, 0.05f, 205, 4, 12, 8, 4},
      {10000, 0.01f, 328, 5, 15, 8, 4}, {2000, 0.5f, 256, 3, 9, 8, 12},
      {500, 0.9f, 58, 2, 6, 8, 28},
  };
  for (const auto& row : rows) {
    auto config = DWTASamplingConfig::autotune(row.dim, row.sparsity, false);
    ASSERT_TRUE(config);
    expectConfig(*config, row);
    EXPECT_FALSE(config->permutations());
  }
  // The range grows in steps of 3 as sparsity falls, and stops at 24: 0.00002 and 1e-9 both give
  // that value.
  EXPECT_EQ(DWTASamplingConfig::autotune(1000, 0.72f, false)->rangePow(), 6u);
  EXPECT_EQ(DWTASamplingConfig::autotune(1000, 0.00002f, false)->rangePow(),
            24u);
  EXPECT_EQ(DWTASamplingConfig::autotune(1000, 1e-9f, false)->rangePow(), 24u);
  EXPECT_EQ(DWTASamplingConfig::autotune(10, 0.3f, false)->reservoirSize(), 4u);
  // Far below one table's worth still gets one table.
  EXPECT_EQ(DWTASamplingConfig::autotune(1000, 1e-9f, false)->numTables(), 1u);
}

TEST(DWTASamplingConfig, ExperimentalAutotuneTable) {
  // These rows use a single hash per table, so the bin alone spans the range: binsize is 2 to the
  // power range_pow, as in 512 for 9.
  const Expected rows[] = {
      {1000, 0.1f, 50, 1, 8, 256, 8},
      {10000, 0.01f, 8, 1, 9, 512, 48},
      {100000, 0.005f, 23, 1, 12, 4096, 84},
      {64, 0.2f, 12, 1, 6, 64, 4},
  };
  for (const auto& row : rows) {
    auto config = DWTASamplingConfig::autotune(row.dim, row.sparsity, true);
    ASSERT_TRUE(config);
    expectConfig(*config, row);
    EXPECT_EQ(config->permutations(), std::optional<uint32_t>(2));
  }
  // A fully dense layer needs no sampling, so autotune returns null in both modes. The shortcut
  // belongs to autotune: calling experimentalAutotune directly with 1.0 still gives a config.
  EXPECT_EQ(DWTASamplingConfig::autotune(100, 1.0f, true), nullptr);
  EXPECT_EQ(DWTASamplingConfig::autotune(100, 1.0f, false), nullptr);
  EXPECT_TRUE(DWTASamplingConfig::experimentalAutotune(100, 1.0f));
  // Too few active neurons for one table still gives one table.
  EXPECT_EQ(DWTASamplingConfig::experimentalAutotune(1000, 0.001f)->numTables(),
            1u);
  // NaN is listed because each ordered comparison with it is false, so a test such as "below 0 or
  // above 1" would let it through.
  for (float bad : {0.0f, -0.5f, 1.5f, std::nanf("")}) {
    EXPECT_THROW(DWTASamplingConfig::autotune(100, bad, false),
                 std::invalid_argument);
    EXPECT_THROW(DWTASamplingConfig::experimentalAutotune(100, bad),
                 std::invalid_argument);
  }
}

// Archives the object itself rather than a pointer, so the result holds its fields without a type
// name or pointer bookkeeping.
template <typename T>
std::string dataPart(const T& config) {
  std::stringstream out;
  ar::BinaryOutputArchive archive(out);
  archive(config);
  return out.str();
}

// The portable form holds the binary form's bytes after the byte-order flag.
std::shared_ptr<SamplingConfig> roundTrip(
    std::shared_ptr<SamplingConfig> config, const char* name, bool portable) {
  std::string bytes = testing::writePointer(config);
  EXPECT_NE(bytes.find(name), std::string::npos);
  if (!portable) {
    return testing::readPointer<SamplingConfig>(bytes);
  }
  std::string portable_bytes = testing::writePortablePointer(config);
  EXPECT_EQ(portable_bytes, "\x01" + bytes);
  // Losing just the last byte must raise an error. For a config without fields that byte belongs
  // to the pointer's own record, so the check holds there too.
  EXPECT_ANY_THROW(testing::readPortablePointer<SamplingConfig>(
      portable_bytes.substr(0, portable_bytes.size() - 1)));
  return testing::readPortablePointer<SamplingConfig>(portable_bytes);
}

TEST(SamplingConfigs, SavedFormsHaveFixedSizesAndRoundTrip) {
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable" : "binary");
    DWTASamplingConfig absent(10, 3, 9, 8, 4, std::nullopt);
    DWTASamplingConfig present(10, 3, 9, 8, 4, 7u);
    // Five 4-byte fields and a 1-byte flag for the optional make 21; a present value adds 4 bytes.
    // Changing a field's width or adding one breaks these sizes and existing saved data.
    EXPECT_EQ(dataPart(absent).size(), 21u);
    EXPECT_EQ(dataPart(present).size(), 25u);
    EXPECT_EQ(dataPart(FastSRPSamplingConfig(2, 6, 5)).size(), 12u);
    EXPECT_EQ(dataPart(RandomSamplingConfig()).size(), 0u);

    for (auto& original : {std::make_shared<DWTASamplingConfig>(absent),
                           std::make_shared<DWTASamplingConfig>(present)}) {
      auto loaded = std::dynamic_pointer_cast<DWTASamplingConfig>(
          roundTrip(original, "velmora::tovel::DWTASamplingConfig", portable));
      ASSERT_TRUE(loaded);
      // The leading zeros fill dim and sparsity, which expectConfig only prints.
      expectConfig(*loaded, {0, 0, 10, 3, 9, 8, 4});
      EXPECT_EQ(loaded->permutations(), original->permutations());
    }
    auto srp = std::dynamic_pointer_cast<FastSRPSamplingConfig>(
        roundTrip(std::make_shared<FastSRPSamplingConfig>(2, 6, 5),
                  "velmora::tovel::FastSRPSamplingConfig", portable));
    ASSERT_TRUE(srp);
    EXPECT_EQ(srp->numTables(), 2u);
    EXPECT_EQ(srp->hashesPerTable(), 6u);
    EXPECT_EQ(srp->reservoirSize(), 5u);
    // This config has no fields, so the restored type is all there is to check.
    EXPECT_TRUE(std::dynamic_pointer_cast<RandomSamplingConfig>(
        roundTrip(std::make_shared<RandomSamplingConfig>(),
                  "velmora::tovel::RandomSamplingConfig", portable)));
  }
}

TEST(SamplingConfigs, IndexesDrawSeedsInOrderAndRepeatAfterReseeding) {
  DWTASamplingConfig config(4, 2, 6, 8, 3, std::nullopt);
  setSeed(21);
  // Takes the two draws that getNeuronIndex will make, then reseeds so that it makes the same
  // ones. The hash function's seed comes first and the table's second; swapping them would change
  // the indexes built from a given seed.
  uint32_t fn_seed = randomEngineDraw();
  uint32_t table_seed = randomEngineDraw();
  setSeed(21);
  auto index =
      std::dynamic_pointer_cast<LshIndex>(config.getNeuronIndex(50, 12));
  ASSERT_TRUE(index);
  // The hash function takes hashes per table before the number of tables, the reverse of the
  // config's order, so 4 and 2 become 2 and 4.
  hashing::DWTAHashFunction reference(12, 2, 4, 6, 8, std::nullopt, fn_seed);
  auto& fn = dynamic_cast<const hashing::DWTAHashFunction&>(*index->hashFn());
  EXPECT_EQ(fn.binMap(), reference.binMap());
  // Element 1 of the table's random values must equal the first draw of a generator seeded with
  // the second number.
  EXPECT_EQ(index->hashTable()->genRand()[1], Mt19937(table_seed)());
  EXPECT_EQ(index->hashTable()->tableRange(), 64u);
  EXPECT_EQ(index->hashTable()->reservoirSize(), 3u);

  setSeed(21);
  auto again =
      std::dynamic_pointer_cast<LshIndex>(config.getNeuronIndex(50, 12));
  EXPECT_EQ(again->randNeurons(), index->randNeurons());
  // Built without reseeding, so the engine has moved on and the order of neurons differs.
  auto different =
      std::dynamic_pointer_cast<LshIndex>(config.getNeuronIndex(50, 12));
  EXPECT_NE(different->randNeurons(), index->randNeurons());

  auto srp = std::dynamic_pointer_cast<LshIndex>(
      FastSRPSamplingConfig(3, 6, 4).getNeuronIndex(50, 12));
  ASSERT_TRUE(srp);
  // Each of the 6 hashes contributes one bit, which gives a range of 64.
  EXPECT_EQ(srp->hashFn()->getRange(), 64u);
  EXPECT_EQ(srp->hashTable()->tableRange(), 64u);
  EXPECT_THROW(FastSRPSamplingConfig(3, 31, 4).getNeuronIndex(50, 12),
               std::invalid_argument);
  // Returns a marker text when nothing is thrown, so a missing exception shows up as a readable
  // mismatch. Exceptions of other types pass through.
  auto messageOf = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "no exception";
  };
  // The limit applies to getHashTable on its own as well, and the message names the field the user
  // set: range_pow here, hashes_per_table for the other config.
  EXPECT_EQ(messageOf([] {
              DWTASamplingConfig(4, 2, 31, 8, 3, std::nullopt).getHashTable();
            }),
            "range_pow must be below 31, got 31.");
  EXPECT_EQ(messageOf([] { FastSRPSamplingConfig(3, 40, 4).getHashTable(); }),
            "hashes_per_table must be below 31, got 40.");

  RandomSamplingConfig random;
  auto a =
      std::dynamic_pointer_cast<RandomSampler>(random.getNeuronIndex(30, 5));
  auto b =
      std::dynamic_pointer_cast<RandomSampler>(random.getNeuronIndex(30, 500));
  ASSERT_TRUE(a && b);
  // The two input dimensions differ but must not affect which neurons are covered. Both orders are
  // random, so copies are sorted before comparing.
  auto sa = a->randNeurons();
  auto sb = b->randNeurons();
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  EXPECT_EQ(sa, sb);
}

}  // namespace
}  // namespace velmora::tovel
