/*
 * Checks how token rows unroll into next-token samples, whose windows of 1, 2, 4 up to 2^(n-1)
 * tokens stay inside blocks of 2^(n-1) + 1 tokens. applyStateless replaces the table by the
 * samples, while inferenceFeaturization keeps the rows and adds windows over them. Context tokens
 * go before the input and shift the block borders without becoming targets. The last cases cover
 * the accepted interval counts and the two saved forms.
 */
#include <velmora/data/transformations/DyadicInterval.h>

#include <velmora/archive/BinaryArchives.h>

#include <core/MessageCases.h>
#include <data/TransformationChecks.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velmora::data {
namespace {

using testing::rowsOf;
using testing::valuesOf;
using tovel::testing::expectMessages;

using Rows = std::vector<std::vector<uint32_t>>;

DyadicInterval dyadic(uint64_t n, bool bidirectional,
                      std::optional<std::string> context = std::nullopt,
                      std::optional<std::string> prompt = std::nullopt) {
  return DyadicInterval("seq", std::move(context), std::move(prompt), "w_",
                        "target", n, bidirectional);
}

TEST(DyadicIntervalTest, RowsUnrollIntoSamplesWithBlockBoundWindows) {
  ColumnMap columns(
      {{"seq", TokenArrayColumn::make({{10, 11, 12, 13, 14, 15, 16}}, 100)},
       {"other", StringColumn::make({"x"})}});
  auto out = dyadic(3, true).applyStateless(columns);
  // With n 3 a block holds 5 tokens: 10 to 14, then 15 and 16. The first token of a block has no
  // history inside it, so 10 and 15 are not targets.
  EXPECT_EQ(valuesOf<uint32_t>(out, "target"),
            (std::vector<uint32_t>{11, 12, 13, 14, 16}));
  EXPECT_EQ(rowsOf<uint32_t>(out, "w_from_end_1"),
            (Rows{{10}, {11}, {12}, {13}, {15}}));
  EXPECT_EQ(rowsOf<uint32_t>(out, "w_from_end_2"),
            (Rows{{10}, {10, 11}, {11, 12}, {12, 13}, {15}}));
  EXPECT_EQ(rowsOf<uint32_t>(out, "w_from_end_4"),
            (Rows{{10}, {10, 11}, {10, 11, 12}, {10, 11, 12, 13}, {15}}));
  // A target has at most 4 tokens before it in its block, so a window of 4 holds them all from
  // either end.
  EXPECT_EQ(rowsOf<uint32_t>(out, "w_from_start_4"),
            rowsOf<uint32_t>(out, "w_from_end_4"));
  EXPECT_EQ(rowsOf<uint32_t>(out, "w_from_start_1"),
            (Rows{{10}, {10}, {10}, {10}, {15}}));
  EXPECT_EQ(out.getColumn("target")->dim(), 100u);
  // Only the samples' columns remain.
  EXPECT_EQ(out.columns().size(), 7u);
  EXPECT_FALSE(out.containsColumn("seq"));
  EXPECT_FALSE(out.containsColumn("other"));

  auto one_way = dyadic(3, false).applyStateless(columns);
  EXPECT_FALSE(one_way.containsColumn("w_from_start_1"));
  // n 1: blocks of two, every other token predicted from the one before.
  auto pairs = dyadic(1, false).applyStateless(columns);
  // The blocks are 10 11, 12 13, 14 15 and a lone 16, which gives no sample.
  EXPECT_EQ(valuesOf<uint32_t>(pairs, "target"),
            (std::vector<uint32_t>{11, 13, 15}));
  EXPECT_EQ(rowsOf<uint32_t>(pairs, "w_from_end_1"), (Rows{{10}, {12}, {14}}));
}

TEST(DyadicIntervalTest, ContextPrecedesTheInputAndPromptsRepeat) {
  ColumnMap columns(
      {{"seq", TokenArrayColumn::make({{10, 11}, {20, 21, 22}, {}, {5}})},
       {"ctx", TokenArrayColumn::make({{1, 2, 3}, {1, 2, 3, 4, 5}, {7}, {}})},
       {"p", TokenArrayColumn::make({{8}, {9, 9}, {}, {}}, 50)}});
  auto out = dyadic(3, false, "ctx", "p").applyStateless(columns);
  // Row 2 predicts only input tokens; with a context of 5 (= B) the first
  // input token starts a block.
  EXPECT_EQ(valuesOf<uint32_t>(out, "target"),
            (std::vector<uint32_t>{10, 11, 21, 22}));
  // Row 1 fits one block as 1 2 3 10 11, so its windows reach into the context, while those of row
  // 2 start at 20. The last two rows give no samples: one has no input, the other a single token
  // and no context.
  EXPECT_EQ(rowsOf<uint32_t>(out, "w_from_end_4"),
            (Rows{{1, 2, 3}, {1, 2, 3, 10}, {20}, {20, 21}}));
  EXPECT_EQ(rowsOf<uint32_t>(out, "p"), (Rows{{8}, {8}, {9, 9}, {9, 9}}));
  EXPECT_EQ(out.getColumn("p")->dim(), 50u);

  auto nothing = dyadic(2, true).applyStateless(
      ColumnMap({{"seq", TokenArrayColumn::make({{1}, {}})}}));
  EXPECT_EQ(nothing.numRows(), 0u);
  // Without samples the columns are still made: two windows from each side and the target.
  EXPECT_EQ(nothing.columns().size(), 5u);
}

TEST(DyadicIntervalTest, InferenceWindowsEndEachRow) {
  ColumnMap columns(
      {{"seq", TokenArrayColumn::make({{1, 2, 3, 4, 5, 6}, {}, {7}}, 10)},
       {"other", StringColumn::make({"a", "b", "c"})}});
  auto out = dyadic(3, true).inferenceFeaturization(columns);
  // Windows are not cut at block borders here. Blocks of 5 would leave 6 on its own, yet the
  // window holds 3 to 6. A row shorter than the window is given whole, and an empty one stays as
  // an empty row.
  EXPECT_EQ(rowsOf<uint32_t>(out, "w_from_end_4"),
            (Rows{{3, 4, 5, 6}, {}, {7}}));
  EXPECT_EQ(rowsOf<uint32_t>(out, "w_from_end_2"), (Rows{{5, 6}, {}, {7}}));
  // Start windows take the row's own first tokens, not the first of its last four.
  EXPECT_EQ(rowsOf<uint32_t>(out, "w_from_start_2"), (Rows{{1, 2}, {}, {7}}));
  EXPECT_EQ(valuesOf<std::string>(out, "other"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(out.containsColumn("seq"));
  EXPECT_EQ(out.getColumn("w_from_end_1")->dim(), 10u);
}

TEST(DyadicIntervalTest, IntervalCountsOutsideOneToThirtyOneAreRefused) {
  auto archive = dyadic(3, false).toArchive();
  auto map = ar::Map::make();
  for (const auto& key : {"type", "input_column", "output_interval_prefix",
                          "target_column", "is_bidirectional"}) {
    map->set(key, archive->get(key));
  }
  map->set("n_intervals", ar::value<uint64_t>(32));
  const std::string message =
      "DyadicInterval: n_intervals must be between 1 and 31, found ";
  expectMessages<std::invalid_argument>({
      {[] { dyadic(0, false); }, message + "0."},
      {[] { dyadic(32, false); }, message + "32."},
      {[&] { Transformation::fromArchive(*map); }, message + "32."},
  });
  dyadic(31, false);
  // Unset optional columns leave no entry, which is why the copy above does not ask for them.
  EXPECT_FALSE(archive->contains("context_column"));
  EXPECT_FALSE(archive->contains("prompt_column"));
}

TEST(DyadicIntervalTest, SavedFormsAndThreadCountsGiveTheSameOutput) {
  Rows seq, ctx;
  // Inputs have 0 to 22 tokens and contexts 0 to 3, and n 4 makes blocks of 9, so rows without
  // samples, with one block and with several blocks all occur.
  for (uint32_t i = 0; i < 500; i++) {
    std::vector<uint32_t> s, c;
    for (uint32_t k = 0; k < i % 23; k++) s.push_back((i + k) % 97);
    for (uint32_t k = 0; k < i % 4; k++) c.push_back(k);
    seq.push_back(s);
    ctx.push_back(c);
  }
  ColumnMap columns({{"seq", TokenArrayColumn::make(std::move(seq), 97)},
                     {"ctx", TokenArrayColumn::make(std::move(ctx), 97)}});
  auto step = std::make_shared<DyadicInterval>(dyadic(4, true, "ctx"));
  auto expected =
      testing::withThreads(1, [&] { return step->applyStateless(columns); });

  // The older form is written where the owner holds a DyadicInterval.
  std::stringstream stream;
  {
    // The scope ends the archive, so that its output is complete before the stream is read.
    ar::BinaryOutputArchive archive(stream);
    archive(step);
  }
  std::shared_ptr<DyadicInterval> from_bytes;
  {
    ar::BinaryInputArchive archive(stream);
    archive(from_bytes);
  }
  for (const TransformationPtr& loaded :
       std::vector<TransformationPtr>{testing::viaArchive(*step), from_bytes}) {
    auto out = testing::withThreads(
        4, [&] { return loaded->applyStateless(columns); });
    // The loop below looks up the expected names and would miss an extra column, so the counts are
    // compared too.
    EXPECT_EQ(out.columns().size(), expected.columns().size());
    for (const auto& name : expected.columns()) {
      EXPECT_EQ(rowsOf<uint32_t>(out, name), rowsOf<uint32_t>(expected, name))
          << name;
    }
    EXPECT_EQ(loaded->serialize(), step->serialize());
  }
}

}  // namespace
}  // namespace velmora::data
