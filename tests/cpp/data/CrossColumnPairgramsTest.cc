/*
 * Pins the ids made from one token per column: their values and order in a row, the accepted hash
 * range, their explanations and their saved forms. The ids 296, 140 and 691 link the cases: for
 * tokens 1 and 2 with range 1000, the output case and the explanation case must agree on them, so
 * a change to the hashing shows up in both. A bad range is tried through the constructor, through
 * an archive and through serialized bytes.
 */
#include <velmora/data/transformations/CrossColumnPairgrams.h>

#include <core/MessageCases.h>
#include <data/TransformationChecks.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::data {
namespace {

using testing::rowsOf;
using tovel::testing::expectMessages;

using Rows = std::vector<std::vector<uint32_t>>;

ColumnMap tokens(std::vector<uint32_t> a, std::vector<uint32_t> b) {
  return ColumnMap({{"a", TokenColumn::make(std::move(a), std::nullopt)},
                    {"b", TokenColumn::make(std::move(b), std::nullopt)}});
}

TEST(CrossColumnPairgramsTest, PairsAreSaltedByColumnAndFollowTheListOrder) {
  struct Case {
    std::vector<std::string> inputs;
    Rows expected;
  };
  // For a and b the row is a alone, the pair, then b alone. Swapping the list swaps the outer ids
  // but turns 140 into 647, so the pair's hash depends on the order of its parts. An empty list
  // still gives one row, with nothing in it.
  const std::vector<Case> cases = {
      {{"a", "b"}, {{296, 140, 691}}},
      {{"b", "a"}, {{691, 647, 296}}},
      {{"a"}, {{296}}},
      {{}, {{}}},
  };
  for (const auto& c : cases) {
    CrossColumnPairgrams pairgrams(c.inputs, "out", 1000);
    auto out = pairgrams.applyStateless(tokens({1}, {2}));
    EXPECT_EQ(rowsOf<uint32_t>(out, "out"), c.expected);
    EXPECT_EQ(out.getColumn("out")->dim(), 1000u);
  }
  // Equal values in differently named columns hash apart.
  auto out = CrossColumnPairgrams({"a", "b"}, "out", 4294967295u)
                 .applyStateless(tokens({5}, {5}));
  auto row = rowsOf<uint32_t>(out, "out")[0];
  // These are the two columns' own hashes of 5. The largest accepted range makes a chance match
  // after the reduction unlikely.
  EXPECT_NE(row[0], row[2]);

  // The output takes the name of an input, and even with no rows it must become an array column
  // with its dimension set.
  auto none =
      CrossColumnPairgrams({"a", "b"}, "a", 10).applyStateless(tokens({}, {}));
  EXPECT_EQ(none.getColumn("a")->numRows(), 0u);
  EXPECT_EQ(none.getArrayColumn<uint32_t>("a")->dim(), 10u);  // replaced
}

TEST(CrossColumnPairgramsTest,
     HashRangesThatWouldDivideByZeroOrAliasAreRefused) {
  const std::string message =
      "CrossColumnPairgrams: hash_range must be between 1 and 4294967295, "
      "found ";
  // The constructor refuses a range of 0, so a valid archive is copied without its hash_range and
  // the bad value is set on the copy.
  auto archive = CrossColumnPairgrams({"a"}, "out", 7).toArchive();
  auto broken = ar::Map::make();
  for (const auto& key : {"type", "input_columns", "output_column"}) {
    broken->set(key, archive->get(key));
  }
  broken->set("hash_range", ar::value<uint64_t>(0));
  // 4294967296 is 2^32. Cut to 32 bits it would become 0, so its message must show the number
  // whole.
  expectMessages<std::invalid_argument>({
      {[] { CrossColumnPairgrams({"a"}, "out", 0); }, message + "0."},
      {[] { CrossColumnPairgrams({"a"}, "out", 4294967296u); },
       message + "4294967296."},
      {[&] { Transformation::fromArchive(*broken); }, message + "0."},
      {[] {
         CrossColumnPairgrams({"a", "s"}, "out", 3)
             .applyStateless(
                 ColumnMap({{"a", TokenColumn::make({1}, std::nullopt)},
                            {"s", StringColumn::make({"x"})}}));
       },
       "Column 's' does not hold one whole number per row, as it must here. "
       "A column read from text holds strings: ToTokens turns them into "
       "whole numbers."},
  });
}

TEST(CrossColumnPairgramsTest, ExplanationsJoinTheEarlierColumnFirst) {
  CrossColumnPairgrams pairgrams({"a", "b"}, "out", 1000);
  ColumnMap input = tokens({1}, {2});
  ExplanationMap explanations(input);
  State state;
  pairgrams.buildExplanationMap(input, state, explanations);
  EXPECT_EQ(explanations.explain("out", 296), "token 1 from column 'a'");
  EXPECT_EQ(explanations.explain("out", 140),
            "token 1 from column 'a' and token 2 from column 'b'");
  EXPECT_EQ(explanations.explain("out", 691), "token 2 from column 'b'");
}

TEST(CrossColumnPairgramsTest, SavedFormsAndThreadCountsGiveTheSameOutput) {
  std::vector<uint32_t> a, b, c;
  for (uint32_t i = 0; i < 3000; i++) {
    a.push_back(i);
    b.push_back(i * 7919u);
    c.push_back(i % 13);
  }
  ColumnMap columns({{"a", TokenColumn::make(std::move(a), std::nullopt)},
                     {"b", TokenColumn::make(std::move(b), std::nullopt)},
                     {"c", TokenColumn::make(std::move(c), std::nullopt)}});
  auto pairgrams = std::make_shared<CrossColumnPairgrams>(
      std::vector<std::string>{"c", "a", "b"}, "out", 100000);
  Rows expected = rowsOf<uint32_t>(
      testing::withThreads(1,
                           [&] { return pairgrams->applyStateless(columns); }),
      "out");
  // Three columns give three single ids and three pairs.
  EXPECT_EQ(expected[0].size(), 6u);
  for (const auto& loaded :
       {testing::viaArchive(*pairgrams), testing::viaCereal(pairgrams)}) {
    EXPECT_EQ(rowsOf<uint32_t>(
                  testing::withThreads(
                      4, [&] { return loaded->applyStateless(columns); }),
                  "out"),
              expected);
  }
  // The saved fields end the bytes: the number of inputs, their names in list order, the output
  // name, then the range in the last 8 bytes, which the zero case below replaces.
  std::string record = testing::u64Bytes(3) + testing::stringBytes("c") +
                       testing::stringBytes("a") + testing::stringBytes("b") +
                       testing::stringBytes("out") + testing::u64Bytes(100000);
  std::string bytes = testing::cerealBytes(pairgrams);
  EXPECT_EQ(bytes.substr(bytes.size() - record.size()), record);
  // A saved range of 0 is refused on load as well.
  std::string zero = bytes.substr(0, bytes.size() - 8) + testing::u64Bytes(0);
  EXPECT_THROW(testing::fromCerealBytes(zero), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::data
