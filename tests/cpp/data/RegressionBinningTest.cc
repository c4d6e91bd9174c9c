/*
 * Checks that RegressionBinning maps a decimal to the bin it falls in, together with the
 * neighbouring bins within a radius. The tests fix how values outside the range, NaN and the edges
 * of the bin list are treated, and which ranges the constructor refuses. The last test edits a
 * saved form by hand to show which stored numbers are used as they stand, then compares reloaded
 * copies with the original across thread counts.
 */
#include <velmora/data/transformations/RegressionBinning.h>

#include <core/MessageCases.h>
#include <data/TransformationChecks.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmora::data {
namespace {

using testing::rowsOf;
using tovel::testing::expectMessages;

using Rows = std::vector<std::vector<uint32_t>>;

ColumnMap decimals(std::vector<float> values) {
  return ColumnMap({{"x", DecimalColumn::make(std::move(values))}});
}

TEST(RegressionBinningTest, ValuesBecomeTheirBinAndItsNeighbours) {
  RegressionBinning binning("x", "bins", 0, 10, 10, 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Bins are 1 wide, so 4.5 falls in bin 4 and gives {3, 4, 5}. Values at or past the upper end go
  // to bin 9, values below the range and NaN go to bin 0, and neighbours outside 0 to 9 are left
  // out.
  auto out = binning.applyStateless(decimals({4.5f, 0.2f, 10, 25, -3, 0, nan}));
  EXPECT_EQ(rowsOf<uint32_t>(out, "bins"),
            (Rows{{3, 4, 5}, {0, 1}, {8, 9}, {8, 9}, {0, 1}, {0, 1}, {0, 1}}));
  EXPECT_EQ(out.getColumn("bins")->dim(), 10u);
  EXPECT_TRUE(out.containsColumn("x"));
  // unbin gives the middle of a bin: 0 + 4 * 1 + 0.5 = 4.5.
  EXPECT_EQ(binning.unbin(4), 4.5f);
  EXPECT_EQ(binning.bin(9.999f), 9u);

  struct Case {
    uint32_t radius;
    Rows expected;
  };
  // Radius 0 keeps the bin alone. Radius 9 reaches every bin from either value, and 4 - 9 must
  // stop at 0 instead of wrapping around as an unsigned number.
  for (const auto& c :
       {Case{0, {{4}, {9}}}, Case{9,
                                  {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}}}) {
    RegressionBinning wide("x", "bins", 0, 10, 10, c.radius);
    EXPECT_EQ(
        rowsOf<uint32_t>(wide.applyStateless(decimals({4.5f, 10})), "bins"),
        c.expected);
  }
  auto empty = binning.applyStateless(decimals({}));
  EXPECT_EQ(empty.getColumn("bins")->numRows(), 0u);
}

TEST(RegressionBinningTest, BadRangesAreRefusedAtConstruction) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A NaN bound also fails min < max, so the expected texts require the NaN check to come first.
  // Infinite bounds get that same message. An empty range, where min equals max, is refused like a
  // reversed one.
  expectMessages<std::invalid_argument>({
      {[] { RegressionBinning("x", "b", 1, 1, 10, 0); },
       "min must be < max in RegressionBinning."},
      {[] { RegressionBinning("x", "b", 2, 1, 10, 0); },
       "min must be < max in RegressionBinning."},
      {[&] { RegressionBinning("x", "b", nan, 1, 10, 0); },
       "RegressionBinning: min and max must not be NaN."},
      {[&] { RegressionBinning("x", "b", 0, nan, 10, 0); },
       "RegressionBinning: min and max must not be NaN."},
      {[&] { RegressionBinning("x", "b", 0, inf, 10, 0); },
       "RegressionBinning: min and max must not be NaN."},
      {[&] { RegressionBinning("x", "b", -inf, 0, 10, 0); },
       "RegressionBinning: min and max must not be NaN."},
      {[] { RegressionBinning("x", "b", 0, 1, 0, 0); },
       "RegressionBinning: num_bins must be at least 1."},
  });
}

TEST(RegressionBinningTest, SavedFormsKeepTheStoredWidthAndCheckNothing) {
  RegressionBinning binning("x", "bins", 0, 10, 10, 1);
  auto archive = binning.toArchive();
  auto map = ar::Map::make();
  // The copied keys leave out min and binsize, which are set by hand below so that they disagree
  // with max and num_bins.
  for (const auto& key : {"type", "input_column", "output_column", "max",
                          "num_bins", "correct_label_radius"}) {
    map->set(key, archive->get(key));
  }
  map->set("min", ar::value(20.0f));  // loads although min >= max
  map->set("binsize", ar::value(2.0f));
  auto loaded = Transformation::fromArchive(*map);
  // The stored width is used, not one derived from the range: 20 + 1 * 2 + 1 = 23. A width of (10
  // - 20) / 10 would give 18.5.
  EXPECT_EQ(dynamic_cast<const RegressionBinning&>(*loaded).unbin(1), 23.0f);
  EXPECT_EQ(archive->getAs<uint64_t>("correct_label_radius"), 1u);

  std::vector<float> values;
  for (int i = 0; i < 3000; i++) {
    // The values run from -1.0 to 11.9 in steps of 0.1, so they pass both ends of the range -0.5
    // to 11.0 used below.
    values.push_back(static_cast<float>(i % 130) / 10.0f - 1.0f);
  }
  ColumnMap columns = decimals(values);
  auto shared =
      std::make_shared<RegressionBinning>("x", "bins", -0.5f, 11.0f, 23, 2);
  Rows expected = rowsOf<uint32_t>(
      testing::withThreads(1, [&] { return shared->applyStateless(columns); }),
      "bins");
  for (const auto& copy :
       {testing::viaArchive(*shared), testing::viaCereal(shared)}) {
    EXPECT_EQ(
        rowsOf<uint32_t>(testing::withThreads(
                             4, [&] { return copy->applyStateless(columns); }),
                         "bins"),
        expected);
    EXPECT_EQ(copy->serialize(), shared->serialize());
  }
  // The older form stores the radius in four bytes, after the 8-byte count.
  std::string bytes = testing::cerealBytes(shared);
  // The explicit length of 4 keeps the zero bytes, at which a plain C string would end.
  std::string tail = testing::u64Bytes(23) + std::string("\2\0\0\0", 4);
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
}

}  // namespace
}  // namespace velmora::data
