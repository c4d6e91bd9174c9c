/*
 * Checks blocks that turn column values into hashed feature indices by rebuilding the expected
 * indices from the hash functions and comparing them with what the blocks write. Sequence elements
 * are hashed with their position, tabular values with a salt that belongs to their column.
 * Explanations are tested as the way back, from an index to the raw value behind it. Because the
 * tests repeat the hashing themselves, a change of seed, salt order or argument order in a block
 * makes them fail.
 */
#include <velmora/dataset/blocks/SequenceBlock.h>
#include <velmora/dataset/blocks/TabularHashFeatures.h>
#include <velmora/hashing/HashUtils.h>
#include <velmora/hashing/MurmurHash.h>

#include <core/MessageCases.h>
#include <dataset/BlockRows.h>
#include <support/ErrorText.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace velmora::dataset {
namespace {

using testing::explain;
using testing::Features;
using testing::features;
using tovel::testing::expectMessages;

// The seed must equal the one the blocks use, since expected indices are computed through this
// function and not read from a block.
uint32_t murmur(const std::string& s) {
  return hashing::MurmurHash(s.data(), static_cast<uint32_t>(s.size()), 341);
}

float total(const Features& written) {
  float sum = 0;
  for (const auto& [index, value] : written) sum += value;
  return sum;
}

TEST(SequenceBlockTest, PositionAwareCounts) {
  const uint32_t dim = 100000;
  SequenceBlock block(0u, ',', dim);
  EXPECT_EQ(block.featureDim(), dim);
  EXPECT_FALSE(block.isDense());
  EXPECT_EQ(block.columnIdentifiers().size(), 1u);

  // The position is hashed along with the element, so "a" at 0 and "a" at 2 are separate features.
  auto index = [&](uint32_t p, const std::string& e) {
    return hashing::combineHashes(p, murmur(e)) % dim;
  };
  Features expected = {{index(0, "a"), 1.0f},
                       {index(1, "b"), 1.0f},
                       {index(2, "a"), 1.0f}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(features(block, {"a,b,a"}), expected);
  EXPECT_NE(features(block, {"b,a,a"}), expected);
  // An empty column counts as one empty element at position 0, not as no elements.
  EXPECT_EQ(features(block, {""}), (Features{{index(0, ""), 1.0f}}));
  EXPECT_EQ(features(block, {"\"a,b\",c"}).size(), 2u);

  // With a dim of 1 each index is 0, and the three weights merge into a single entry of 3.
  SequenceBlock one(0u, ',', 1);
  EXPECT_EQ(features(one, {"a,b,a"}), (Features{{0, 3.0f}}));

  auto explanation = explain(block, index(1, "b"), {"a,b,a"});
  EXPECT_EQ(explanation.keyword, "b");
  EXPECT_EQ(explanation.column_number, 0u);
  // An index that none of the row's elements maps to gives an empty keyword, not an error.
  EXPECT_EQ(explain(block, index(1, "b") + 1, {"a,b,a"}).keyword, "");

  SequenceBlock lines(0u, '\n', dim);
  // The two errors come at different times: the delimiter is refused when a row is encoded, a dim
  // of 0 already in the constructor.
  expectMessages<std::invalid_argument>({
      {[&] { features(lines, {"a"}); },
       "Cannot use newline character as delimiter."},
      {[] { SequenceBlock(0u, ',', 0); },
       "SequenceBlock needs a dim greater than 0."},
  });
}

TabularColumnSpec numericSpec(const std::string& name) {
  return TabularColumnSpec::numeric(ColumnIdentifier(name), 0, 10, 10);
}

Features mapFeatures(Block& block, const MapInput& row) {
  MapSampleRef sample(row);
  return features(block, sample);
}

Explanation mapExplain(Block& block, uint32_t index, const MapInput& row) {
  MapSampleRef sample(row);
  return block.explainIndex(index, sample);
}

TEST(TabularHashFeaturesTest, NumericBinsSaturate) {
  auto spec = numericSpec("a");
  // Values round to the nearest bin of width 1, so 0.5 gives 1 and 9.6 gives 10. Values from the
  // upper bound on take the last bin instead: 10 and 123 both give 9. Negative values give 0.
  std::vector<std::pair<std::string, uint32_t>> cases = {
      {"0.4", 0}, {"0.5", 1},  {"9.4", 9}, {"9.6", 10}, {"10", 9},
      {"123", 9}, {"-5", 0},   {" 2", 2},  {"-0.4", 0}, {"1e-40", 0},
      {"1e-300", 0}};
  for (const auto& [text, bin] : cases) {
    EXPECT_EQ(TabularHashFeatures::numericBin(text, spec), bin) << text;
  }
  // A missing value has no bin.
  for (std::string text : {"", "NaN", "-nan"}) {
    EXPECT_FALSE(TabularHashFeatures::numericBin(text, spec)) << text;
  }
  EXPECT_EQ(velmora::testing::errorOf(
                [&] { TabularHashFeatures::numericBin("1e40", spec); }),
            "Invalid row '1e40' in column 'a': 1e40 is outside the range of "
            "a 32-bit float.");
  // A value is read whole: text after the number is no value.
  for (std::string text : {"abc", "7kg", "1 2"}) {
    EXPECT_EQ(velmora::testing::errorOf(
                  [&] { TabularHashFeatures::numericBin(text, spec); }),
              "Invalid row '" + text + "' in column 'a'.");
  }
  // The range grows but the bin width stays, so 1e20 would need a bin number beyond 32 bits and
  // saturates at the largest one. The widths of 0 and -1 set afterwards give bin 0.
  TabularColumnSpec wide = spec;
  wide.range = std::make_pair(0.0, 1e30);
  EXPECT_EQ(TabularHashFeatures::numericBin("1e20", wide), 4294967295u);
  wide.bin_size = 0.0;
  EXPECT_EQ(TabularHashFeatures::numericBin("1e20", wide), 0u);
  wide.bin_size = -1.0;
  EXPECT_EQ(TabularHashFeatures::numericBin("5", wide), 0u);
}

TEST(TabularHashFeaturesTest, SaltedUnigramsAndPairgrams) {
  const uint32_t range = 4294967295u;
  std::vector<TabularColumnSpec> specs = {
      numericSpec("a"), TabularColumnSpec::categorical(std::string("b")),
      TabularColumnSpec::categorical(std::string("c"))};
  TabularHashFeatures unigrams(specs, range, false);
  EXPECT_EQ(unigrams.featureDim(), range);
  EXPECT_FALSE(unigrams.isDense());
  auto identifiers = unigrams.columnIdentifiers();
  ASSERT_EQ(identifiers.size(), 3u);
  EXPECT_EQ(identifiers[2]->name(), "c");

  std::mt19937 salts(2948);
  // One salt is drawn per column in the order of the specs, so these draws must keep that order to
  // match the block's.
  const uint32_t salt_a = salts(), salt_b = salts(), salt_c = salts();
  // A numeric value is hashed by its bin, so "3.0" enters as 3; a categorical value enters as the
  // hash of its text.
  const uint32_t a = hashing::combineHashes(3, salt_a);
  const uint32_t b = hashing::combineHashes(murmur("x"), salt_b);
  const uint32_t c = hashing::combineHashes(murmur("x"), salt_c);
  Features expected = {{a % range, 1.0f}, {b % range, 1.0f}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(mapFeatures(unigrams, {{"a", "3.0"}, {"b", "x"}}), expected);
  EXPECT_EQ(mapFeatures(unigrams, {{"b", "x"}}), (Features{{b, 1.0f}}));
  EXPECT_NE(b, c);  // equal values, different columns
  EXPECT_TRUE(mapFeatures(unigrams, {}).empty());

  TabularHashFeatures pairs(specs, range, true);
  MapInput full = {{"a", "3.0"}, {"b", "x"}, {"c", "x"}};
  // Three columns give six pairs, because a column is also paired with itself: aa, ab, ac, bb, bc,
  // cc.
  EXPECT_EQ(total(mapFeatures(pairs, full)), 6.0f);
  EXPECT_EQ(total(mapFeatures(pairs, {{"c", "y"}})), 1.0f);
  TabularHashFeatures single(specs, 1, true);
  EXPECT_EQ(mapFeatures(single, full), (Features{{0, 6.0f}}));

  // The same specs give the same salts; another order gives others.
  EXPECT_EQ(mapFeatures(*std::make_shared<TabularHashFeatures>(specs, range,
                                                               true),
                        full),
            mapFeatures(pairs, full));
  // The values of b and c must differ here: with "x" in both, swapping the specs would swap the
  // salts between equal values and leave the features the same.
  MapInput distinct = {{"a", "3.0"}, {"b", "x"}, {"c", "y"}};
  auto swapped_specs = specs;
  std::swap(swapped_specs[1], swapped_specs[2]);
  TabularHashFeatures swapped(swapped_specs, range, true);
  EXPECT_NE(mapFeatures(swapped, distinct), mapFeatures(pairs, distinct));

  // Explanations name the raw values of the columns behind a feature.
  auto unigram = mapExplain(unigrams, b % range, full);
  EXPECT_EQ(unigram.column_name, "b");
  EXPECT_EQ(unigram.keyword, "x");
  EXPECT_EQ(unigram.column_number, 0u);
  EXPECT_EQ(mapExplain(unigrams, a % range, full).keyword, "3.0");
  // A pair is explained by both columns in spec order, joined with a comma; a column paired with
  // itself is named once, as c shows below.
  auto pair = mapExplain(pairs, hashing::combineHashes(a, b) % range, full);
  EXPECT_EQ(pair.column_name, "a,b");
  EXPECT_EQ(pair.keyword, "3.0,x");
  auto self = mapExplain(pairs, hashing::combineHashes(c, c) % range, full);
  EXPECT_EQ(self.column_name, "c");
  // No pair of this row hashes to 12345, so there is no column to name and the explanation raises.
  expectMessages<std::runtime_error>({
      {[&] { mapExplain(pairs, 12345, full); },
       "Tried to get missing column name from ColumnIdentifier."}});
}

TEST(TabularHashFeaturesTest, RefusesUnusableSpecs) {
  TabularColumnSpec odd = TabularColumnSpec::categorical(std::string("t"));
  odd.type = static_cast<TabularColumnType>(2);
  // The constructor accepts the unknown type, and an empty value is skipped without an error; it
  // is a non-empty value that raises below.
  TabularHashFeatures block({odd}, 100, false);
  EXPECT_TRUE(mapFeatures(block, {{"t", ""}}).empty());

  TabularColumnSpec no_range = numericSpec("a");
  no_range.range.reset();
  TabularColumnSpec no_bins = numericSpec("a");
  no_bins.num_bins = 0;
  TabularColumnSpec no_width = numericSpec("a");
  no_width.bin_size.reset();
  // The column number in a message is the position in the spec list: no_range follows a valid spec
  // and is reported as column 1.
  expectMessages<std::invalid_argument>({
      {[&] { mapFeatures(block, {{"t", "v"}}); },
       "Column type was expected to be numeric or categorical."},
      {[&] { mapExplain(block, 0, {{"t", "v"}}); },
       "Column type was expected to be numeric or categorical."},
      {[] { TabularHashFeatures({}, 0, false); },
       "TabularHashFeatures needs an output_range greater than 0."},
      {[&] { TabularHashFeatures({numericSpec("z"), no_range}, 10, false); },
       "Numeric column 1 of TabularHashFeatures needs a range, a bin count "
       "and a bin width."},
      {[&] { TabularHashFeatures({no_width}, 10, false); },
       "Numeric column 0 of TabularHashFeatures needs a range, a bin count "
       "and a bin width."},
      {[&] { TabularHashFeatures({no_bins}, 10, false); },
       "Numeric column 0 of TabularHashFeatures needs at least one bin."},
  });
}

}  // namespace
}  // namespace velmora::dataset
