/*
 * Checks two ways of making token ids depend on their position in the row: hashing position and
 * token together, and shifting ids by a separate offset per position. Expected ids are written out
 * as numbers, so a change in the arithmetic fails even where saved and loaded copies still agree.
 * The remaining tests cover refused settings, explanations, saved forms and different thread
 * counts.
 */
#include <velmora/data/transformations/PositionEncoding.h>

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

ColumnMap tokens(Rows rows, std::optional<size_t> dim) {
  return ColumnMap({{"t", TokenArrayColumn::make(std::move(rows), dim)}});
}

TEST(PositionEncodingTest, HashedIdsDependOnPositionAndToken) {
  HashPositionTransform hashed("t", "out", 1000);
  auto out =
      hashed.applyStateless(tokens({{5, 5, 7}, {}, {5, 5, 7}}, std::nullopt));
  // Token 5 gives 774 at position 0 and 839 at position 1, while the two equal rows give equal
  // ids: position within the row counts, the row number does not.
  EXPECT_EQ(rowsOf<uint32_t>(out, "out"),
            (Rows{{774, 839, 906}, {}, {774, 839, 906}}));
  EXPECT_EQ(out.getColumn("out")->dim(), 1000u);
  // A single-token column: each id is (t + 0x9E3779B9) mod range.
  ColumnMap single({{"t", TokenColumn::make({0, 10}, std::nullopt)}});
  EXPECT_EQ(rowsOf<uint32_t>(hashed.applyStateless(single), "out"),
            (Rows{{2654435769u % 1000}, {2654435779u % 1000}}));
  // Ranges past 32 bits leave the hash whole.
  auto wide = HashPositionTransform("t", "t", 1ull << 40)
                  .applyStateless(tokens({{5}}, std::nullopt));
  // At position 0 the hash is 5 + 2654435769 = 2654435774, which is below 2^40, so the modulo
  // changes nothing.
  EXPECT_EQ(rowsOf<uint32_t>(wide, "t"), (Rows{{2654435774u}}));
}

TEST(PositionEncodingTest, OffsetsGiveEachPositionItsOwnVocabulary) {
  struct Case {
    uint64_t max_tokens;
    Rows expected;
    size_t dim;
  };
  // The id is min(position, max_tokens - 1) * 10 + token. With three positions, token 2 at
  // position 3 and token 9 at position 4 share the last offset and become 22 and 29. With one
  // position the ids stay as they are.
  const std::vector<Case> cases = {
      {3, {{4, 17, 24, 22, 29}, {}}, 30},
      {1, {{4, 7, 4, 2, 9}, {}}, 10},
  };
  for (const auto& c : cases) {
    auto out = OffsetPositionTransform("t", "out", c.max_tokens)
                   .applyStateless(tokens({{4, 7, 4, 2, 9}, {}}, 10));
    EXPECT_EQ(rowsOf<uint32_t>(out, "out"), c.expected);
    EXPECT_EQ(out.getColumn("out")->dim(), c.dim);
    EXPECT_TRUE(out.containsColumn("t"));
  }
  auto empty =
      OffsetPositionTransform("t", "out", 0).applyStateless(tokens({{}}, 10));
  EXPECT_EQ(empty.getColumn("out")->dim(), 0u);
  // The largest space that fits: 2^16 positions of 2^16 ids.
  auto full = OffsetPositionTransform("t", "out", 65536)
                  .applyStateless(tokens({{65535, 65535}}, 65536));
  // The second id is 65536 + 65535 = 131071. The output space is 2^32, whose largest id still fits
  // in 32 bits.
  EXPECT_EQ(rowsOf<uint32_t>(full, "out"), (Rows{{65535, 131071}}));
}

TEST(PositionEncodingTest, SettingsThatWouldCollideOrDivideByZeroAreRefused) {
  // A zero range is refused on construction, while the offset checks need the input's dim and so
  // run on apply. They look at the dim, not at the tokens, so an empty row or a table without rows
  // is refused too.
  expectMessages<std::invalid_argument>({
      {[] { HashPositionTransform("t", "out", 0); },
       "HashPositionTransform: hash_range must be at least 1."},
      {[] {
         OffsetPositionTransform("t", "out", 3)
             .applyStateless(tokens({{1}}, std::nullopt));
       },
       "OffsetPositionTransform: input column must have a dimension."},
      {[] {
         OffsetPositionTransform("t", "out", 65537)
             .applyStateless(tokens({{}}, 65536));
       },
       "OffsetPositionTransform: input dimension 65536 times max_tokens 65537 "
       "exceeds 2^32, so ids of different positions would collide."},
      {[] {
         OffsetPositionTransform("t", "out", 2)
             .applyStateless(tokens({}, 1ull << 32));
       },
       "OffsetPositionTransform: input dimension 4294967296 times max_tokens 2 "
       "exceeds 2^32, so ids of different positions would collide."},
  });
}

TEST(PositionEncodingTest, ExplanationsKeepTheLaterPositionOfASharedId) {
  OffsetPositionTransform offsets("t", "out", 3);
  ColumnMap input = tokens({{4, 7, 4, 4}}, 10);
  ExplanationMap explanations(input);
  State state;
  // The ids are 4, 17, 24 and 24. Positions 2 and 3 share the last offset, and the later one
  // overwrites the explanation.
  offsets.buildExplanationMap(input, state, explanations);
  EXPECT_EQ(explanations.explain("out", 4),
            "token 4 from column 't' at position 0");
  EXPECT_EQ(explanations.explain("out", 17),
            "token 7 from column 't' at position 1");
  EXPECT_EQ(explanations.explain("out", 24),
            "token 4 from column 't' at position 3");

  HashPositionTransform hashed("t", "out", 1000);
  ColumnMap five = tokens({{5, 5}}, std::nullopt);
  ExplanationMap hashed_explanations(five);
  hashed.buildExplanationMap(five, state, hashed_explanations);
  EXPECT_EQ(hashed_explanations.explain("out", 839),
            "token 5 from column 't' at position 1");
}

TEST(PositionEncodingTest, SavedFormsAndThreadCountsGiveTheSameOutput) {
  Rows rows;
  // Tokens stay below the dim of 50. Four tokens per row against max_tokens 3 also exercise the
  // shared last offset.
  for (uint32_t i = 0; i < 2000; i++) {
    rows.push_back({i % 50, (i * 7) % 50, 3, i % 11});
  }
  ColumnMap columns = tokens(rows, 50);
  const std::vector<std::pair<TransformationPtr, std::string>> steps = {
      {std::make_shared<HashPositionTransform>("t", "out", 4096),
       "velmora::data::HashPositionTransform"},
      {std::make_shared<OffsetPositionTransform>("t", "out", 3),
       "velmora::data::OffsetPositionTransform"},
  };
  for (const auto& [each, name] : steps) {
    const auto& step = each;  // lambdas capture variables, not bindings
    Rows expected = rowsOf<uint32_t>(
        testing::withThreads(1, [&] { return step->applyStateless(columns); }),
        "out");
    for (const auto& loaded :
         {testing::viaArchive(*step), testing::viaCereal(step)}) {
      EXPECT_EQ(rowsOf<uint32_t>(
                    testing::withThreads(
                        4, [&] { return loaded->applyStateless(columns); }),
                    "out"),
                expected);
      EXPECT_EQ(loaded->serialize(), step->serialize());
    }
    std::string bytes = testing::cerealBytes(step);
    // Cereal finds the type to build by this name, so renaming the class would make saved bytes
    // unreadable.
    EXPECT_NE(bytes.find(name), std::string::npos);
  }
  EXPECT_EQ(steps[0].first->toArchive()->getAs<uint64_t>("dim"), 4096u);
  EXPECT_EQ(steps[1].first->toArchive()->getAs<uint64_t>("max_tokens"), 3u);
  std::string bytes = testing::cerealBytes(steps[0].first);
  // The range is the last eight bytes of the record. Loading has to refuse a zero there just as
  // construction does, or the modulo would divide by zero.
  std::string zero = bytes.substr(0, bytes.size() - 8) + testing::u64Bytes(0);
  EXPECT_THROW(testing::fromCerealBytes(zero), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::data
