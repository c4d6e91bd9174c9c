/*
 * Feeds short text rows to the dataset's featurizers and compares vectors, error texts and saved
 * bytes with values worked out by hand. Two small blocks supply the tabular tests with predictable
 * ids: one writes the number found in its column, the other counts rows and so reveals which rows
 * were encoded and in what order. Two tests run the same batches through a pair of setups that
 * differ in one setting and expect the same outcome. Counters keep their totals between batches,
 * so expected numbers depend on the batches run earlier in the same test.
 */
#include <velmora/dataset/Block.h>
#include <velmora/dataset/SvmFeaturizer.h>
#include <velmora/dataset/TabularFeaturizer.h>
#include <velmora/dataset/TextGenerationFeaturizer.h>
#include <velmora/dataset/TokenEncoding.h>
#include <velmora/dataset/blocks/StringLookupCategoricalBlock.h>
#include <velmora/utils/Exceptions.h>

#include <core/MessageCases.h>
#include <support/PointerStreams.h>

#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace velmora::dataset {
namespace {

using tovel::testing::expectMessages;
using Ids = std::vector<uint32_t>;
using Values = std::vector<float>;

// Copies the indices out, so the result stays valid after the vector is moved or freed. The vector
// must hold an index array of len entries.
Ids ids(const TovelVector& v) {
  return {v.active_neurons, v.active_neurons + v.len};
}
Values values(const TovelVector& v) {
  return {v.activations, v.activations + v.len};
}

// Writes index = the integer in its column, or fails on "bad". Claims to
// depend on row order unless made free of it.
class IdBlock final : public Block {
 public:
  IdBlock(ColumnIdentifier column, uint32_t dim, bool free_of_order = false)
      : _column(std::move(column)), _dim(dim), _free(free_of_order) {}
  uint32_t featureDim() const override { return _dim; }
  bool isDense() const override { return false; }
  bool dependsOnRowOrder() const override { return !_free; }
  Explanation explainIndex(uint32_t, ColumnarInputSample&) override {
    throw std::runtime_error("no");
  }
  // Keeps no state between rows: the outcome depends on the row alone, so the block may truthfully
  // report being free of row order.
  void buildSegment(ColumnarInputSample& row,
                    SegmentedFeatureVector& vector) override {
    std::string text = row.column(_column);
    // Tested before the conversion, because std::stoul would also throw std::invalid_argument on
    // this text, but without the row number that the tests put in column 0.
    if (text == "bad") {
      throw std::invalid_argument("bad row " +
                                  row.column(ColumnIdentifier(0u)));
    }
    // The number is relative to this block's segment: behind another block of dim 10, a 6 ends up
    // as index 16. It is not checked against _dim, so rows have to use ids below it.
    vector.addSparseFeatureToSegment(static_cast<uint32_t>(std::stoul(text)),
                                     1.0f);
  }
  // Hands out a pointer to the block's own field, so it is valid only while the block lives, and a
  // caller can change the identifier through it.
  std::vector<ColumnIdentifier*> columnIdentifiers() override {
    return {&_column};
  }

 private:
  ColumnIdentifier _column;
  uint32_t _dim;
  bool _free;
};

BlockPtr idBlock(ColumnIdentifier column, uint32_t dim = 10) {
  return std::make_shared<IdBlock>(std::move(column), dim);
}

// State every row changes: writes how many rows it saw before, and fails
// on "stop" in its column.
class CountingBlock final : public Block {
 public:
  explicit CountingBlock(ColumnIdentifier column) : _column(std::move(column)) {}
  uint32_t featureDim() const override { return 100000; }
  bool isDense() const override { return false; }
  Explanation explainIndex(uint32_t, ColumnarInputSample&) override {
    throw std::runtime_error("no");
  }
  // Changes its state without a lock, so rows must come through one at a time and in order for the
  // written numbers to be predictable.
  void buildSegment(ColumnarInputSample& row,
                    SegmentedFeatureVector& vector) override {
    // Thrown before the increment, so a row that stops here is not counted and the next counted
    // row takes its number.
    if (row.column(_column) == "stop") {
      throw std::invalid_argument("stop at row " +
                                  row.column(ColumnIdentifier(0u)));
    }
    vector.addSparseFeatureToSegment(seen++, 1.0f);
  }
  std::vector<ColumnIdentifier*> columnIdentifiers() override {
    return {&_column};
  }

  uint32_t seen = 0;

 private:
  ColumnIdentifier _column;
};

// A featurizer keeping rows in order over two block lists, and the counter
// of column 2 that `first` may hold.
struct CountedFeaturizer {
  // Shared with the block list it is passed to, so a test reads the same object the featurizer
  // advances, even after the struct has been moved.
  std::shared_ptr<CountingBlock> counter = std::make_shared<CountingBlock>(2u);
  std::unique_ptr<TabularFeaturizer> featurizer;

  CountedFeaturizer& build(std::vector<BlockPtr> first,
                           std::vector<BlockPtr> second) {
    std::vector<BlockList> lists;
    lists.emplace_back(std::move(first));
    lists.emplace_back(std::move(second));
    // Turning parallel off keeps the rows in order for the counter. The arguments before it mean
    // no header and columns split at commas.
    featurizer = std::make_unique<TabularFeaturizer>(
        std::move(lists), false, ',', /* parallel= */ false);
    return *this;
  }
};

TEST(TabularFeaturizerTest, EncodesRowsInOrderPerOutput) {
  TabularFeaturizer featurizer(
      {BlockList({idBlock(0u), idBlock(2u)}), BlockList({idBlock(1u)})});
  EXPECT_EQ(featurizer.getNumDatasets(), 2u);
  // Dimensions add up within a block list: 10 + 10 for the first output, 10 for the second.
  EXPECT_EQ(featurizer.getDimensions(), (Ids{20, 10}));
  LineBatch lines = {"1,2,3", "4,5,6", "7,8,9"};
  auto batches = featurizer.featurize(lines);
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].batchSize(), 3u);
  // Row "4,5,6": column 0 gives 4, and column 2 gives 6, shifted by the first block's dim of 10 to
  // 16.
  EXPECT_EQ(ids(batches[0][1]), (Ids{4, 16}));
  EXPECT_EQ(ids(batches[1][2]), (Ids{8}));

  ColumnIdentifier second(1u);
  std::vector<std::string> row = {"3", "4", "5"};
  RowSampleRef sample(row);
  auto vectors = featurizer.featurizeSample(sample);
  EXPECT_EQ(ids(vectors[0]), (Ids{3, 15}));

  // The expected width is one more than the highest column number the blocks read, here 2 + 1.
  expectMessages<std::invalid_argument>({
      {[&] { featurizer.featurize(LineBatch{}); },
       "Cannot featurize empty batch."},
      {[&] { featurizer.featurize(LineBatch{"1,2"}); },
       "Expected 3 columns in each row of the dataset. Found row with 2 "
       "columns: \"1\" \"2\""},
  });
}

// The block knows its column by name, so rows can be encoded only after processHeader has told it
// where "b" stands.
TEST(TabularFeaturizerTest, HeaderResolvesNamesAndSetsTheWidth) {
  TabularFeaturizer featurizer({BlockList({idBlock(std::string("b"))})},
                               /* has_header= */ true, ';');
  EXPECT_TRUE(featurizer.expectsHeader());
  // Without a header named blocks expect no column at all.
  EXPECT_THROW(featurizer.featurize(LineBatch{"1;2"}), std::invalid_argument);
  featurizer.processHeader("a;b;c");
  auto batches = featurizer.featurize(LineBatch{"1;2;3"});
  EXPECT_EQ(ids(batches[0][0]), (Ids{2}));
  // Here "key" is the key written to the map and "c" the column read: under the header "a;b;c",
  // the row "4;5;6" becomes key = 6.
  auto maps = featurizer.convertToMapInputBatch({"1;2;3", "4;5;6"}, "key", "c",
                                                "a;b;c");
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[1].at("key"), "6");
  EXPECT_THROW(featurizer.processHeader("a;c"), std::runtime_error);
}

// One bad row among 200 must surface as the block's own exception, with type and text intact; the
// 150 in it comes from column 0.
TEST(TabularFeaturizerTest, AFailingRowRaisesAfterTheLoop) {
  TabularFeaturizer featurizer({BlockList({idBlock(1u)})});
  LineBatch lines;
  for (int i = 0; i < 200; i++) {
    lines.push_back(std::to_string(i) + "," + (i == 150 ? "bad" : "1"));
  }
  expectMessages<std::invalid_argument>({
      {[&] { featurizer.featurize(lines); }, "bad row 150"},
  });
}

// Blocks free of row order run in parallel around the ones that keep it,
// with the vectors, the state and the error of the serial loop.
TEST(TabularFeaturizerTest, OrderedRowsMatchTheSerialLoop) {
  // Columns: row number, id, counter column, id. The counter sits between
  // two id blocks, so a row failing in either decides whether it counts.
  auto make = [](bool free_of_order) {
    // The flag reaches the id blocks alone. Column 3 feeds both outputs, so a bad value there
    // makes a block in either list fail.
    CountedFeaturizer setup;
    setup.build({std::make_shared<IdBlock>(1u, 10, free_of_order),
                 setup.counter,
                 std::make_shared<IdBlock>(3u, 10, free_of_order)},
                {std::make_shared<IdBlock>(3u, 10, free_of_order)});
    return setup;
  };
  auto lines = [](const std::vector<int>& bad_before,
                  const std::vector<int>& stops,
                  const std::vector<int>& bad_after) {
    LineBatch batch;
    auto has = [](const std::vector<int>& rows, int i) {
      return std::find(rows.begin(), rows.end(), i) != rows.end();
    };
    // Remainders keep the ids below the blocks' dim of 10, and their different periods tell
    // columns 1 and 3 apart: row 13 becomes "13,3,go,6".
    for (int i = 0; i < 300; i++) {
      batch.push_back(std::to_string(i) + "," +
                      (has(bad_before, i) ? "bad" : std::to_string(i % 10)) +
                      "," + (has(stops, i) ? "stop" : "go") + "," +
                      (has(bad_after, i) ? "bad" : std::to_string(i % 7)));
    }
    return batch;
  };
  CountedFeaturizer serial = make(false);
  CountedFeaturizer ordered = make(true);
  // Runs one batch through both setups, compares errors, counters and vectors, and returns the
  // serial setup's error, empty on success. The counters carry over, so the calls below depend on
  // their order.
  auto both = [&](const LineBatch& batch) -> std::string {
    std::string errors[2];
    std::vector<TovelBatch> outputs[2];
    CountedFeaturizer* setups[2] = {&serial, &ordered};
    for (int k = 0; k < 2; k++) {
      try {
        outputs[k] = setups[k]->featurizer->featurize(batch);
      } catch (const std::invalid_argument& e) {
        errors[k] = e.what();
      }
    }
    EXPECT_EQ(errors[0], errors[1]);
    EXPECT_EQ(serial.counter->seen, ordered.counter->seen);
    EXPECT_EQ(outputs[0].size(), outputs[1].size());
    // Bounded by both sizes because EXPECT_EQ reports a mismatch and goes on; otherwise the
    // shorter side would be read past its end.
    for (size_t d = 0; d < outputs[0].size() && d < outputs[1].size(); d++) {
      EXPECT_EQ(outputs[0][d].batchSize(), outputs[1][d].batchSize());
      for (size_t i = 0; i < outputs[0][d].batchSize() &&
                         i < outputs[1][d].batchSize();
           i++) {
        EXPECT_EQ(ids(outputs[0][d][i]), ids(outputs[1][d][i]));
        EXPECT_EQ(values(outputs[0][d][i]), values(outputs[1][d][i]));
      }
    }
    return errors[0];
  };
  EXPECT_EQ(both(lines({}, {}, {})), "");
  EXPECT_EQ(serial.counter->seen, 300u);
  // Row 40 fails before the counter, 170 in it, 250 after it: only 40 and
  // 170 go uncounted, and the first failing row's error is raised.
  EXPECT_EQ(both(lines({40}, {170}, {250})), "bad row 40");
  // 300 from the first batch plus 298 from this one. Row 250 counts, since the counter runs before
  // the block that rejects it.
  EXPECT_EQ(serial.counter->seen, 598u);
  // The lowest failing row decides, not the kind of block: row 20 fails in the counter, row 290 in
  // an id block ahead of it.
  EXPECT_EQ(both(lines({290}, {20}, {})), "stop at row 20");
  EXPECT_EQ(both(lines({}, {20, 299}, {})), "stop at row 20");
  EXPECT_EQ(both(LineBatch{"1,2"}),
            "Expected 4 columns in each row of the "
            "dataset. Found row with 2 columns: "
            "\"1\" \"2\"");
  EXPECT_EQ(both(lines({}, {}, {})), "");
}

// Rows in order write their vectors into memory their thread reuses: a
// batch's vectors must hold their values after later batches, wherever they
// were moved, and the rows of a wider batch must not leak into a narrower
// one.
TEST(TabularFeaturizerTest, OrderedVectorsOutliveLaterBatches) {
  // The counter gives each row an id that no other row shares, so memory overwritten by a later
  // batch shows up as a wrong id.
  CountedFeaturizer setup;
  setup.build(
      {std::make_shared<IdBlock>(1u, 10, /* free_of_order= */ true),
       setup.counter},
      {std::make_shared<IdBlock>(3u, 10, /* free_of_order= */ true)});
  TabularFeaturizer& featurizer = *setup.featurizer;
  const auto& counter = setup.counter;
  auto batchOf = [](int first, int count) {
    LineBatch lines;
    for (int i = first; i < first + count; i++) {
      lines.push_back(std::to_string(i) + "," + std::to_string(i % 10) +
                      ",go," + std::to_string(i % 7));
    }
    return lines;
  };
  std::vector<TovelVector> kept;
  std::vector<std::vector<Ids>> expected;
  for (int round = 0; round < 3; round++) {
    // Sizes run 500, 40, 500: shrinking exposes leftovers of the wider batch, growing again
    // exposes overwritten memory.
    uint32_t count = round == 1 ? 40 : 500;
    auto outputs =
        featurizer.featurize(batchOf(round * 1000, static_cast<int>(count)));
    ASSERT_EQ(outputs.size(), 2u);
    // With a step of 7, row % 7 is constant within a round: 0, then 6, then 5. The second output
    // thus tells rounds apart, the counter tells rows apart.
    for (uint32_t i = 0; i < count; i += 7) {
      int row = round * 1000 + static_cast<int>(i);
      // The counter has already taken in the whole batch, so this goes back to its value before
      // row i. Round 1, i = 7: 540 - 40 + 7 = 507, giving ids 7 and 517.
      uint32_t seen = counter->seen - count + i;
      expected.push_back({Ids{static_cast<uint32_t>(row % 10), 10 + seen},
                          Ids{static_cast<uint32_t>(row % 7)}});
      EXPECT_EQ(ids(outputs[0][i]), expected.back()[0]);
      kept.push_back(std::move(outputs[0][i]));
      kept.push_back(std::move(outputs[1][i]));
    }
  }
  ASSERT_EQ(kept.size(), 2 * expected.size());
  // The batches are gone by now, as outputs ended with each round, so the moved vectors must keep
  // their values readable without them.
  for (size_t k = 0; k < expected.size(); k++) {
    EXPECT_EQ(ids(kept[2 * k]), expected[k][0]) << k;
    EXPECT_EQ(ids(kept[2 * k + 1]), expected[k][1]) << k;
    EXPECT_EQ(values(kept[2 * k + 1]), Values{1.0f});
  }
  // A row too short for the width still raises after wider batches.
  EXPECT_THROW(featurizer.featurize(LineBatch{"1,2,go"}),
               std::invalid_argument);
}

// A full label vocabulary leaves reading the batch's rows to the ordered
// loop: a row that does not parse still fails the batch before any row is
// encoded, with the last such row's error, as when the vocabulary takes
// names and reads the rows itself.
TEST(TabularFeaturizerTest, UnreadableRowsFailBeforeOrderedRows) {
  // The setups differ in the label limit alone. With the names "a" and "b", a limit of 2 is
  // reached and one of 3 leaves room.
  auto make = [](uint32_t max_labels) {
    CountedFeaturizer setup;
    setup.build(
        {std::make_shared<IdBlock>(1u, 10, /* free_of_order= */ true),
         setup.counter},
        {std::make_shared<StringLookupCategoricalBlock>(
            3u, std::make_shared<ThreadSafeVocabulary>(max_labels))});
    return setup;
  };
  // A short row ends after two columns, and a stop_row of -1 matches no row. Odd rows carry the
  // label "a", even rows the given one.
  auto lines = [](const std::vector<int>& short_rows, int stop_row,
                  const char* label) {
    LineBatch batch;
    for (int i = 0; i < 300; i++) {
      std::string row = std::to_string(i) + "," + std::to_string(i % 10);
      if (std::find(short_rows.begin(), short_rows.end(), i) ==
          short_rows.end()) {
        row += std::string(",") + (i == stop_row ? "stop" : "go") + "," +
               (i % 2 ? "a" : label);
      }
      batch.push_back(row);
    }
    return batch;
  };
  // Full: two names of two. Taking names: two of three.
  CountedFeaturizer full = make(2);
  CountedFeaturizer taking = make(3);
  for (CountedFeaturizer* setup : {&full, &taking}) {
    // Must come first: it teaches the vocabulary both names and brings the counter to the 300 that
    // later totals build on.
    setup->featurizer->featurize(lines({}, -1, "b"));
    EXPECT_EQ(setup->counter->seen, 300u);
    expectMessages<std::invalid_argument>({
        {[&] { setup->featurizer->featurize(lines({120}, 200, "b")); },
         "Expected 4 columns in each row of the dataset. Found row with 2 "
         "columns: \"120\" \"0\""},
    });
    // Unchanged, although 120 readable rows stood ahead of the short one: none of them was
    // encoded.
    EXPECT_EQ(setup->counter->seen, 300u);
    // Without unreadable rows the first failing row is raised as before,
    // after the others were counted.
    expectMessages<std::invalid_argument>({
        {[&] { setup->featurizer->featurize(lines({}, 200, "b")); },
         "stop at row 200"},
    });
    // 300 + 299: row 200 stops before the increment, and the rows after it still count.
    EXPECT_EQ(setup->counter->seen, 599u);
  }
  // Of several unreadable rows the first is raised, as a serial read
  // meets it.
  expectMessages<std::invalid_argument>({
      {[&] { full.featurizer->featurize(lines({40, 120}, 200, "b")); },
       "Expected 4 columns in each row of the dataset. Found row with 2 "
       "columns: \"40\" \"0\""},
  });
  EXPECT_EQ(full.counter->seen, 599u);
  // A new name does not fit the full vocabulary: raised by its row.
  expectMessages<std::invalid_argument>({
      {[&] { full.featurizer->featurize(lines({}, -1, "c")); },
       "[ThreadSafeVocabulary] Seeing a new string 'c' after seeing "
       "max_vocab_size strings."},
  });
}

TEST(SvmFeaturizerTest, LinesLabelsAndPairs) {
  // The flag decides how several labels are weighted: when set, three labels get 1/3 each;
  // otherwise each gets 1.
  SvmFeaturizer softmax(true);
  SvmFeaturizer plain(false);

  auto [data, labels] = plain.featurizeLine("3 1:0.5 4:2");
  EXPECT_EQ(ids(labels), (Ids{3}));
  EXPECT_EQ(values(labels), (Values{1.0f}));
  EXPECT_EQ(ids(data), (Ids{1, 4}));
  EXPECT_EQ(values(data), (Values{0.5f, 2.0f}));

  auto multi = softmax.featurizeLine("1,2,4 7:1");
  EXPECT_EQ(ids(multi.second), (Ids{1, 2, 4}));
  EXPECT_EQ(values(multi.second), (Values(3, static_cast<float>(1.0 / 3))));
  EXPECT_EQ(values(plain.featurizeLine("1,2,4 7:1").second), (Values(3, 1.0f)));

  struct Case {
    std::string line;
    Ids indices;
    Values values;
  };
  // Pairs stay in the order of the line and duplicates are not merged: "2:3 5:4 2:1" keeps index 2
  // twice. Trailing blanks and line ends are ignored, and a label alone gives an empty vector.
  std::vector<Case> cases = {
      {"1 2:1\t3:2 \t ", {2, 3}, {1.0f, 2.0f}},
      {"1 2:1e-3 5:2.5E2\r", {2, 5}, {1e-3f, 250.0f}},
      {"1 2:3 5:4 2:1", {2, 5, 2}, {3.0f, 4.0f, 1.0f}},
      {"3", {}, {}},
      {"3 ", {}, {}},
      {"3\r", {}, {}},
      {"3 \r", {}, {}},
      {"4294967295 4294967295:1", {4294967295u}, {1.0f}},
      {"1,2 4:-1.5e+1\n", {4}, {-15.0f}},
      // A value that reads as NaN is a missing feature: its pair is dropped,
      // in every form the number reader takes.
      {"1 4:nan 6:1", {6}, {1.0f}},
      {"1 2:1 4:NaN 6:2", {2, 6}, {1.0f, 2.0f}},
      {"1 4:-nan", {}, {}},
      {"1 4:+NAN\r", {}, {}},
      {"1 2:3 4:nan(123) 5:4", {2, 5}, {3.0f, 4.0f}},
      {"1 4:nan(x_1)\t5:4\n", {5}, {4.0f}},
      {"1 4:-nan(0x7f)", {}, {}},
      // Ids as dataframe tools write whole numbers, and values too small
      // for a float read as the nearest one.
      {"+1 +3:1 5.0:2", {3, 5}, {1.0f, 2.0f}},
      {"1.0,2.00 3:1e-40 4:3.2e-58 5:-1e-300", {3, 4, 5},
       {1e-40f, 0.0f, -0.0f}},
  };
  // The comparison is exact, so 1e-40f must survive as that very float. Since 0.0f equals -0.0f,
  // the sign of a zero is not checked.
  for (const auto& c : cases) {
    auto [d, l] = plain.featurizeLine(c.line);
    EXPECT_EQ(ids(d), c.indices) << c.line;
    EXPECT_EQ(values(d), c.values) << c.line;
  }

  // Lines that are not SVM lines name themselves, never a guess at a number.
  auto refusal = [](const std::string& line) {
    return "Invalid SVM line \"" + line +
           "\": expected comma-separated labels, then index:value pairs "
           "with unsigned indices.";
  };
  // Ids may have a point followed by zeros, as in "5.0", but not a bare "1." or an exponent,
  // although values accept exponents. A negative index gets this general message, while negative
  // labels get one of their own below.
  std::vector<std::string> bad = {
      "a b c",  "",        "1 3",    "1 3:",  "1 3:abc", "1 -3:1",   "1 3.:1",
      "1. 3:1", "1e0 3:1", "1 3.0e0:1",
      "1x 3:1", "1,a 3:1", "1 3:1x", "1 3=1", "1 3:1:2", "1 3:1,4:2", "1 3:nanx", "1 3:nan(",
      "1 3:nan(1 2)"};
  for (const auto& line : bad) {
    expectMessages<std::invalid_argument>({
        {[&] { plain.featurizeLine(line); }, refusal(line)},
    });
  }
  expectMessages<std::invalid_argument>({
      {[&] { plain.featurizeLine("x 1:1\r\n"); }, refusal("x 1:1")},
  });
  // In a batch the first such line is named, whichever thread met it.
  std::vector<std::string> chunk(5000, "1 2:3");
  chunk[3100] = "1 -5:1";
  chunk[4900] = "a b c";
  expectMessages<std::invalid_argument>({
      {[&] { plain.featurize(chunk); }, refusal("1 -5:1")},
  });

  // Numbers that would change on the way to an id or a feature are refused
  // with what is wrong, naming the line.
  const std::string labels_range = "labels must be unsigned 32-bit integers.";
  const std::string indices_range =
      "indices must be unsigned 32-bit integers.";
  const std::string non_finite =
      "values must be finite, and this line holds a non-finite one.";
  const std::string labels_fraction =
      "labels must be whole numbers, and this line holds a fraction.";
  const std::string indices_fraction =
      "indices must be whole numbers, and this line holds a fraction.";
  // Checks apply even to pairs that would be dropped: "4:nan 4294967296:nan" is refused for its
  // index, and a nan does not hide a later inf. For -1.5 the fraction is reported, not the sign.
  // 18446744073709551617 is 2^64 + 1 and would wrap to 1 in 64 bits. 1e40 is finite as a double
  // but beyond the float range.
  std::vector<std::pair<std::string, std::string>> out_of_range = {
      {"-1 3:1", labels_range},
      {"2,-7 3:1", labels_range},
      // A minus sign that would wrap back below 2^32.
      {"-0 3:1", labels_range},
      {"2,-18446744073709551615 3:1", labels_range},
      {"4294967296 3:1", labels_range},
      {"1,99999999999999999999999 3:1", labels_range},
      {"1 4294967296:1", indices_range},
      {"1 2:1 18446744073709551617:1", indices_range},
      {"1 4:nan 6:1 7:inf", non_finite},
      {"1 4:inf", non_finite},
      {"1 4:-inf 6:1", non_finite},
      {"1 4:+INF", non_finite},
      {"1 4:-Infinity", non_finite},
      {"1 4:1e999", non_finite},
      {"1 4:-1e999", non_finite},
      {"-1 4:nan", labels_range},
      {"4294967296 4:nan", labels_range},
      {"1 4:nan 4294967296:nan", indices_range},
      {"1.5 3:1", labels_fraction},
      {"1,2.05 3:1", labels_fraction},
      {"-1.5 3:1", labels_fraction},
      {"1 3.5:1", indices_fraction},
      {"1 4:1e40", non_finite},
  };
  for (const auto& one_case : out_of_range) {
    // A plain name: lambdas capture structured bindings only from C++20.
    const std::string& line = one_case.first;
    std::string message =
        "Invalid SVM line \"" + line + "\": " + one_case.second;
    // The line sits between a valid one and another bad one, so the batch has to name the earlier
    // of the two.
    std::vector<std::string> batch = {"1 2:3", line, "a b c"};
    expectMessages<std::invalid_argument>({
        {[&] { plain.featurizeLine(line); }, message},
        {[&] { plain.featurize(batch); }, message},
    });
  }

  // A long line is quoted by its first 100 characters (never splitting
  // one) and its length.
  std::string long_line = "1 ";
  // "1 " plus 40000 repeats of five bytes gives 200002 bytes; the line is refused because é is not
  // a number.
  while (long_line.size() < 200000) {
    long_line += "7:\xC3\xA9 ";
  }
  try {
    plain.featurizeLine(long_line);
    FAIL();
  } catch (const std::invalid_argument& e) {
    std::string text = e.what();
    std::string prefix = "Invalid SVM line \"";
    ASSERT_EQ(text.rfind(prefix, 0), 0u);
    // Takes the text between the quotes; searching for the next quote works because the line
    // itself holds none.
    std::string head = text.substr(prefix.size(), text.find('"', prefix.size()) -
                                                       prefix.size());
    // 100 characters: "1 ", then "7:é " (four characters, five bytes) 24
    // times, then "7:".
    EXPECT_EQ(head, long_line.substr(0, 2 + 24 * 5 + 2));
    // refusal("") is cut after its first ": " to get the explanation alone, which here follows the
    // byte count.
    EXPECT_EQ(text.substr(prefix.size() + head.size()),
              "\"... (" + std::to_string(long_line.size()) + " bytes): " +
                  refusal("").substr(refusal("").find(": ") + 2));
  }

  auto batches = softmax.featurize({"0 1:1", "5 2:2", "7"});
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(ids(batches[1][1]), (Ids{5}));
  EXPECT_EQ(batches[0][2].len, 0u);
  EXPECT_THROW(softmax.getDimensions(), exceptions::NotImplemented);
}

TEST(ClickThroughFeaturizerTest, LabelDenseAndCategoricalColumns) {
  ClickThroughFeaturizer featurizer(2, 3, ',');
  // The label comes first, then two dense and three categorical columns; the result is ordered
  // dense, categorical, label.
  auto v = featurizer.featurizeLine("1,0.5,,17,,5");
  EXPECT_EQ(ids(v[2]), (Ids{1}));
  // Dense values become log(1 + x): 0.5 gives log(1.5), and the empty column gives 0.
  EXPECT_EQ(values(v[0]), (Values{std::log(1.5f), 0.0f}));
  EXPECT_EQ(ids(v[1]), (Ids{17, 0, 5}));
  // An empty categorical column keeps its slot, with id 0 and value 0, so later columns do not
  // shift.
  EXPECT_EQ(values(v[1]), (Values{1.0f, 0.0f, 1.0f}));
  EXPECT_EQ(values(featurizer.featurizeLine("0,nan,1,2")[0]),
            (Values{0.0f, std::log(2.0f)}));
  EXPECT_EQ(featurizer.featurize({"1,0.5,2,3", "0,1,1,4,5"})[1][1].len, 2u);

  expectMessages<std::invalid_argument>({
      {[&] { featurizer.featurizeLine("1,0.5,2"); },
       "Expected at least 6 columns in click through dataset, received line "
       "with 3 columns."},
  });
  expectMessages<std::logic_error>({
      {[&] { featurizer.convertToMapInputBatch({"x"}, "k", "v", "h"); },
       "Function not yet implemented: Cannot convert to MapInputBatch"},
      {[&] { featurizer.getDimensions(); },
       "Function not yet implemented: Cannot get the dimensions for this "
       "featurizer"},
  });
}

TextGenerationFeaturizer textGeneration(bool chunked) {
  return TextGenerationFeaturizer(ContextWindowEncoder(2, 2, 3, 100, true),
                                  chunked);
}

TEST(TextGenerationFeaturizerTest, WindowsOfEachPosition) {
  auto featurizer = textGeneration(false);
  // A sample needs a token to predict and at least one before it, so three tokens give two
  // samples, labelled 6 and 7.
  auto samples = featurizer.featurizeLine(R"({"target": "5 6 7"})");
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(ids(samples[0][0]), (Ids{0}));
  EXPECT_EQ(ids(samples[0][1]), (Ids{5}));
  EXPECT_EQ(ids(samples[0][2]), (Ids{5}));
  // The last three tokens, padded with 0 on the left, then 100 plus the number of tokens so far,
  // here 1.
  EXPECT_EQ(ids(samples[0][3]), (Ids{0, 0, 5, 101}));
  EXPECT_EQ(ids(samples[0][4]), (Ids{6}));
  EXPECT_EQ(ids(samples[1][1]), (Ids{5, 6}));
  Ids pair = ids(samples[1][2]);
  ASSERT_EQ(pair.size(), 3u);
  // The remainder plus 100 lifts the pair's hash above the token ids, which lie below 100 here.
  EXPECT_EQ(pair[2],
            token_encoding::combineHashes(5, 6) % (0xFFFFFFFFu - 100) + 100);
  EXPECT_EQ(ids(samples[1][3]), (Ids{0, 5, 6, 102}));
  EXPECT_EQ(ids(samples[1][4]), (Ids{7}));
  EXPECT_EQ(values(samples[1][3]), (Values(4, 1.0f)));

  auto with_context = featurizer.featurizeLine(
      R"({"target": "5 6 7", "context": "1 2", "prompt": "9 8"})");
  // Context tokens stand before the target, so its first token, 5, now has something before it and
  // becomes a label too.
  ASSERT_EQ(with_context.size(), 3u);
  EXPECT_EQ(ids(with_context[0][4]), (Ids{5}));
  EXPECT_EQ(ids(with_context[0][1]), (Ids{1, 2}));
  EXPECT_EQ(ids(with_context[0][0]), (Ids{9, 8}));
  EXPECT_TRUE(featurizer.featurizeLine(R"({"target": ""})").empty());

  auto chunked = textGeneration(true).featurizeLine(
      R"({"target": "1 2 3 4 5 6 7", "context": "9 9"})");
  // The target splits into 1 2 3, 4 5 6 and 7. The first token of a chunk is not a label, so 1, 4
  // and 7 are absent, and neither are the context tokens 9 9.
  Ids labels;
  for (const auto& s : chunked) labels.push_back(ids(s[4])[0]);
  EXPECT_EQ(labels, (Ids{2, 3, 5, 6}));
  EXPECT_EQ(ids(chunked[2][1]), (Ids{4}));  // windows stay inside the chunk
}

TEST(TextGenerationFeaturizerTest, BatchesErrorsAndSavedForm) {
  auto featurizer = textGeneration(false);
  auto batches =
      featurizer.featurize({R"({"target": "1 2"})", R"({"target": "3 4 5"})"});
  ASSERT_EQ(batches.size(), 5u);
  // "1 2" gives one sample and "3 4 5" gives two, so two lines make three rows.
  EXPECT_EQ(batches[4].batchSize(), 3u);
  EXPECT_EQ(ids(batches[4][2]), (Ids{5}));
  EXPECT_EQ(featurizer.featurize({})[0].batchSize(), 0u);

  expectMessages<std::invalid_argument>({
      {[&] { featurizer.featurize({R"({"target": 5})"}); },
       "Expected field 'target' to be a string."},
      {[&] { featurizer.featurize({R"({"context": "1"})"}); },
       "Expected field 'target' in json object'"},
      {[&] { featurizer.featurize({"[1]"}); },
       "Expected line to be a json object."},
      {[&] { featurizer.featurize({R"({"target": "1 2", "prompt": 3})"}); },
       "Expected field 'prompt' to be a string."},
      {[&] { featurizer.featurize({R"({"target": "1,2"})"}); },
       "Expected decimal token ids separated by white space in field "
       "'target', found '1,2'."},
      {[&] { featurizer.featurize({R"({"target": "1 4294967296"})"}); },
       "Expected decimal token ids separated by white space in field "
       "'target', found '1 4294967296'."},
  });
  EXPECT_ANY_THROW(featurizer.featurize({"{not json"}));
  expectMessages<std::runtime_error>({
      {[&] { featurizer.getDimensions(); },
       "getDimensions is not supported for TextGenerationFeaturizer."},
  });

  // One tensor comes back per entry of the last argument: three without a prompt, four with one;
  // five entries are refused.
  auto tensors = featurizer.featurizeInferenceBatch({}, {{1, 2}, {3}},
                                                    {100, 0xFFFFFFFFu, 200});
  EXPECT_EQ(tensors.size(), 3u);
  EXPECT_EQ(
      featurizer
          .featurizeInferenceBatch({4}, {{1}}, {100, 100, 0xFFFFFFFFu, 200})
          .size(),
      4u);
  EXPECT_THROW(featurizer.featurizeInferenceBatch({}, {{1}}, {1, 2, 3, 4, 5}),
               std::invalid_argument);

  // Held as a pointer to the base class, so loading has to restore the concrete type as well as
  // the settings.
  std::shared_ptr<Featurizer> saved =
      std::make_shared<TextGenerationFeaturizer>(
          ContextWindowEncoder(7, 5, 3, 1000, true), true);
  std::string bytes = testing::writePointer(saved);
  // The length is passed explicitly because the literal contains zero bytes, and a plain C string
  // would end at the first of them.
  std::string payload("\x07\0\0\0\x05\0\0\0\x03\0\0\0\xe8\x03\0\0\x01\x01", 18);
  EXPECT_EQ(bytes.substr(bytes.size() - 18), payload);
  auto loaded = testing::readPointer<Featurizer>(bytes);
  auto samples = std::dynamic_pointer_cast<TextGenerationFeaturizer>(loaded)
                     ->featurizeLine(R"({"target": "1 2 3"})");
  EXPECT_EQ(samples.size(), 2u);
}

}  // namespace
}  // namespace velmora::dataset
