/*
 * Checks binning, string hashing, tabular tokens and feature hashing. Most expected ids are
 * recomputed with the hashing functions themselves, so the cases fix how seeds, salts and ranges
 * are combined rather than bare numbers. Tabular and FeatureHash derive a salt from the column's
 * name and mix it into the hash of what the column holds. Each class is run on small tables, asked
 * to explain ids for a single row, and given values it must refuse.
 */
#include "TransformationTestUtils.h"

#include <velmora/archive/Archive.h>
#include <velmora/data/transformations/Binning.h>
#include <velmora/data/transformations/FeatureHash.h>
#include <velmora/data/transformations/StringHash.h>
#include <velmora/data/transformations/Tabular.h>
#include <velmora/hashing/HashUtils.h>
#include <velmora/hashing/MurmurHash.h>

#include <core/MessageCases.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmora::data {
namespace {

using testing::snapshot;
using testing::tokenRows;
using tovel::testing::expectMessages;

uint32_t murmur(const std::string& s, uint32_t seed) {
  return hashing::MurmurHash(s.data(), static_cast<uint32_t>(s.size()), seed);
}

// An archive of the class with one entry replaced.
ar::ConstArchivePtr withEntry(const Transformation& t, const std::string& key,
                              ar::ConstArchivePtr value) {
  // The archive handed out is const, so its entries are copied into a new map. A null value leaves
  // the entry out, which is how a missing key is made.
  auto map = ar::Map::make();
  auto original = t.toArchive();
  for (const auto& [k, v] : original->map()) {
    if (k != key) map->set(k, v);
  }
  if (value) map->set(key, value);
  return map;
}

TEST(BinningTest, ClampsIntoBinsAndExplainsWithTheInputsText) {
  BinningTransformation binning("x", "bin", 0.0f, 10.0f, 4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The bins are 10 / 4 = 2.5 wide, so 2.5 opens bin 1 and 9.99 falls in bin 3. The upper limit
  // would give 4 and is held to 3, as 1000 is; -1 and NaN go to bin 0.
  ColumnMap table({{"x", DecimalColumn::make({0, 2.5, 9.99f, 10, -1, 1000, nan})}});
  auto out = binning.applyStateless(table);
  auto bins = out.getValueColumn<uint32_t>("bin");
  EXPECT_EQ(tokenRows(out, "bin"),
            (std::vector<std::vector<uint32_t>>{{0}, {1}, {3}, {3}, {0}, {3}, {0}}));
  EXPECT_EQ(bins->dim(), 4u);
  EXPECT_TRUE(out.containsColumn("x"));

  auto empty = binning.applyStateless(ColumnMap({{"x", DecimalColumn::make({})}}));
  EXPECT_EQ(empty.getColumn("bin")->numRows(), 0u);
  EXPECT_EQ(empty.getColumn("bin")->dim(), 4u);

  ColumnMap row({{"x", DecimalColumn::make({5.0f})}});
  ExplanationMap explanations(row);
  State state;
  binning.buildExplanationMap(row, state, explanations);
  // 5 / 2.5 = 2 is the key, while the text keeps the value before binning.
  EXPECT_EQ(explanations.explain("bin", 2), "decimal 5 from column 'x'");

  expectMessages<std::invalid_argument>({
      {[&] {
         // Cut to 32 bits, 2^32 would turn into 0 bins.
         BinningTransformation(*withEntry(binning, "num_bins",
                                          ar::value<uint64_t>(1ull << 32)));
       },
       "Archive value 'num_bins' of 4294967296 does not fit in 32 bits."},
  });
}

TEST(StringHashTest, HashesValuesOrDelimitedItems) {
  ColumnMap table({{"s", StringColumn::make({"red", "", "red"})}});
  auto full = StringHash("s", "h").applyStateless(table);
  // With no seed or range given, the seed is 42 and the whole 32-bit hash is kept, so the column
  // has no dimension.
  EXPECT_EQ(tokenRows(full, "h"),
            (std::vector<std::vector<uint32_t>>{
                {murmur("red", 42)}, {murmur("", 42)}, {murmur("red", 42)}}));
  EXPECT_FALSE(full.getColumn("h")->dim());

  auto ranged = StringHash("s", "h", 7, std::nullopt, 3).applyStateless(table);
  EXPECT_EQ(tokenRows(ranged, "h")[0][0], murmur("red", 3) % 7);
  EXPECT_EQ(ranged.getColumn("h")->dim(), 7u);

  ColumnMap items({{"s", StringColumn::make({"a,,b", "", "\"x,y\",a"})}});
  auto split = StringHash("s", "h", std::nullopt, ',').applyStateless(items);
  uint32_t a = murmur("a", 42), e = murmur("", 42), b = murmur("b", 42);
  // The gap in 'a,,b' is an item of its own, and an empty cell is one empty item. The quoted 'x,y'
  // stays whole and loses its quotes.
  EXPECT_EQ(tokenRows(split, "h"),
            (std::vector<std::vector<uint32_t>>{
                {a, e, b}, {e}, {murmur("x,y", 42), a}}));

  StringHash delimited("s", "h", std::nullopt, ',');
  ColumnMap row({{"s", StringColumn::make({"a,b"})}});
  ExplanationMap explanations(row);
  State state;
  delimited.buildExplanationMap(row, state, explanations);
  EXPECT_EQ(explanations.explain("h", a), "item 'a' from column 's'");
  EXPECT_EQ(explanations.explain("h", b), "item 'b' from column 's'");
}

TEST(StringHashTest, FailedRowsSetNoColumnAndArchivesRefuseBadNumbers) {
  // The constructor takes the quote character as a delimiter; the refusal comes when rows are
  // split, inside applyStateless.
  StringHash quote("s", "h", std::nullopt, '"');
  ColumnMap table({{"s", StringColumn::make({"a", "b", "c"})}});
  EXPECT_THROW(quote.applyStateless(table), std::invalid_argument);
  EXPECT_FALSE(table.containsColumn("h"));

  StringHash hash("s", "h", 10, ',', 5);
  expectMessages<std::invalid_argument>({
      {[&] {
         StringHash(*withEntry(hash, "seed", ar::value<uint64_t>(1ull << 40)));
       },
       "Archive value 'seed' of 1099511627776 does not fit in 32 bits."},
      {[&] {
         StringHash(*withEntry(hash, "output_range",
                               ar::value<uint64_t>(1ull << 32)));
       },
       "Archive value 'output_range' of 4294967296 does not fit in 32 bits."},
  });
  // A missing key is reported with another exception type than a value that does not fit.
  EXPECT_THROW(StringHash(*withEntry(hash, "seed", nullptr)), std::out_of_range);
}

TEST(TabularTest, TokensPairgramsAndExplanations) {
  std::vector<CategoricalColumn> cats{CategoricalColumn("a"),
                                      CategoricalColumn("b"),
                                      CategoricalColumn("c")};
  ColumnMap row({{"a", StringColumn::make({"x"})},
                 {"b", StringColumn::make({"y"})},
                 {"c", StringColumn::make({"z"})},
                 {"n", StringColumn::make({"7.5"})}});
  // The hash of the column's name seeds the hash of the value, so the same text in two columns is
  // hashed with different seeds.
  std::vector<uint32_t> t{murmur("x", murmur("a", 341)),
                          murmur("y", murmur("b", 341)),
                          murmur("z", murmur("c", 341))};

  auto plain = Tabular({}, cats, "out", false).applyStateless(row);
  EXPECT_EQ(tokenRows(plain, "out")[0], t);
  EXPECT_FALSE(plain.getColumn("out")->dim());

  Tabular paired({}, cats, "out", true);
  auto pairs = tokenRows(paired.applyStateless(row), "out")[0];
  using hashing::combineHashes;
  // With pairs on, a single column appears as its token combined with itself, not as the bare
  // token. Each column is paired with the ones before it and then with itself, which gives 3 * 4 /
  // 2 = 6 ids.
  EXPECT_EQ(pairs, (std::vector<uint32_t>{
                       combineHashes(t[0], t[0]), combineHashes(t[0], t[1]),
                       combineHashes(t[1], t[1]), combineHashes(t[0], t[2]),
                       combineHashes(t[1], t[2]), combineHashes(t[2], t[2])}));

  ExplanationMap explanations(row);
  State state;
  paired.buildExplanationMap(row, state, explanations);
  EXPECT_EQ(explanations.explain("out", combineHashes(t[0], t[1])),
            "category 'x' from column 'a' and category 'y' from column 'b'");
  EXPECT_EQ(explanations.explain("out", combineHashes(t[2], t[2])),
            "category 'z' from column 'c'");

  NumericalColumn n("n", 0.0f, 10.0f, 5);
  Tabular numeric({n}, {}, "out", false);
  ExplanationMap numeric_explanations(row);
  numeric.buildExplanationMap(row, state, numeric_explanations);
  // 7.5 / 2 = 3.75 falls in bin 3, and that bin combined with the salt is the key.
  EXPECT_EQ(numeric_explanations.explain("out", combineHashes(3, n.salt)),
            "decimal 7.5 from column 'n'");

  auto none = Tabular({}, {}, "out", true).applyStateless(row);
  // Without columns the row remains, but holds no tokens.
  EXPECT_TRUE(tokenRows(none, "out")[0].empty());
}

TEST(TabularTest, NumericalValuesReadAsTextAndClamp) {
  NumericalColumn n("n", 0.0f, 10.0f, 5);
  EXPECT_EQ(n.binsize, 2.0f);
  EXPECT_EQ(n.salt, murmur("n", 341));
  struct Case {
    std::string text;
    uint32_t bin;
  };
  // The bins are 2 wide: 3.7 / 2 = 1.85 gives bin 1 with a space on either side. 10 and 99 are
  // held to bin 4, and an empty cell or nan counts as bin 0.
  for (const auto& c : std::vector<Case>{{"", 0},
                                         {"0", 0},
                                         {"-4", 0},
                                         {"10", 4},
                                         {"99", 4},
                                         {" 3.7", 1},
                                         {"3.7 ", 1},
                                         {"nan", 0},
                                         {"9.99", 4}}) {
    EXPECT_EQ(n.token(c.text), hashing::combineHashes(c.bin, n.salt)) << c.text;
  }

  Tabular tabular({n}, {}, "out", false);
  ColumnMap bad({{"n", StringColumn::make({"1", "abc", "2"})}});
  EXPECT_THROW(tabular.applyStateless(bad), std::invalid_argument);
  // A value is read whole: text after the number is no value.
  for (std::string text : {" 3.7abc", "5abc", "1 2", "1e39"}) {
    // 1e39 reads as a number to its end but is beyond the largest float, about 3.4e38.
    EXPECT_THROW(n.token(text), std::invalid_argument) << text;
  }
  EXPECT_FALSE(bad.containsColumn("out"));
  ColumnMap huge({{"n", StringColumn::make({"1e99"})}});
  // The cell is named rather than the conversion's "stof".
  EXPECT_THROW(tabular.applyStateless(huge), std::invalid_argument);

  auto spec = ar::Map::make();
  spec->set("name", ar::value<std::string>("c"));
  // The salt is stored in the archive beside the name, so it needs a range check of its own.
  spec->set("salt", ar::value<uint64_t>(1ull << 32));
  auto specs = ar::List::make();
  specs->append(spec);
  expectMessages<std::invalid_argument>({
      {[&] { Tabular(*withEntry(tabular, "categorical_columns", specs)); },
       "Archive value 'salt' of 4294967296 does not fit in 32 bits."},
  });
}

TEST(FeatureHashTest, HashesTokensAndDecimalPositionsUnderColumnSalts) {
  FeatureHash hash({"t", "d", "t"}, "idx", "val", 1000);
  ColumnMap table({{"t", TokenArrayColumn::make({{5, 9}, {}})},
                   {"d", DecimalArrayColumn::make({{0.5f, 0.0f}, {2.0f}})}});
  auto out = hash.applyStateless(table);
  uint32_t ts = murmur("t", 932042), ds = murmur("d", 932042);
  auto at = [](uint32_t k, uint32_t s) {
    return hashing::combineHashes(k, s) % 1000;
  };
  // A row follows the column list, so 't', listed twice, adds its tokens twice. A token is hashed
  // by value and carries 1; a decimal is hashed by position and carries its number, zero included.
  // The second row has no tokens, which leaves the 2.0 at position 0.
  EXPECT_EQ(tokenRows(out, "idx"),
            (std::vector<std::vector<uint32_t>>{
                {at(5, ts), at(9, ts), at(0, ds), at(1, ds), at(5, ts), at(9, ts)},
                {at(0, ds)}}));
  EXPECT_EQ(testing::decimalRows(out, "val"),
            (std::vector<std::vector<float>>{{1, 1, 0.5f, 0.0f, 1, 1}, {2.0f}}));
  EXPECT_EQ(out.getColumn("idx")->dim(), 1000u);

  ColumnMap row({{"t", TokenColumn::make({5}, 10)},
                 {"d", DecimalColumn::make({4.0f})}});
  ExplanationMap explanations(row);
  State state;
  // A range of 1 sends both features to id 0, so their texts must be joined rather than one
  // replacing the other.
  FeatureHash({"t", "d"}, "idx", "val", 1).buildExplanationMap(row, state,
                                                              explanations);
  EXPECT_EQ(explanations.explain("idx", 0),
            "token 5 from column 't' decimal 4 from column 'd'");

  auto empty = FeatureHash({}, "idx", "val", 3).applyStateless(table);
  // The number of rows comes from the table, so the second row exists even though no column is
  // hashed.
  EXPECT_TRUE(tokenRows(empty, "idx")[1].empty());

  ColumnMap strings({{"s", StringColumn::make({"a"})}});
  expectMessages<std::invalid_argument>({
      {[&] { hash.applyStateless(strings); },
       "Unable to find column with name 't'. The columns found are "
       "['s']."},
      {[&] { FeatureHash({"s"}, "i", "v", 4).applyStateless(strings); },
       "Column 's' does not have a data type that can be feature hashed."},
      {[] { FeatureHash({}, "i", "v", 0); },
       "Invalid parameter: hash_range must be greater than 0."},
  });
}

}  // namespace
}  // namespace velmora::data
