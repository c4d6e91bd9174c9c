// What each transformation tells a column trace must be what its apply
// does: the columns it needs are exactly those it reports reading, the new
// columns are those it reports writing, with the dimensions it reports, and
// the columns it removes are gone from the trace too.

#include <velmora/core/sampling/MachIndex.h>
#include <velmora/data/transformations/Binning.h>
#include <velmora/data/transformations/CategoricalTemporal.h>
#include <velmora/data/transformations/ColdStartTextAugmentation.h>
#include <velmora/data/transformations/CountTokens.h>
#include <velmora/data/transformations/CrossColumnPairgrams.h>
#include <velmora/data/transformations/Date.h>
#include <velmora/data/transformations/DeduplicateTokens.h>
#include <velmora/data/transformations/DyadicInterval.h>
#include <velmora/data/transformations/FeatureHash.h>
#include <velmora/data/transformations/GraphInfo.h>
#include <velmora/data/transformations/GraphTransformations.h>
#include <velmora/data/transformations/MachLabel.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/PositionEncoding.h>
#include <velmora/data/transformations/Recurrence.h>
#include <velmora/data/transformations/RegressionBinning.h>
#include <velmora/data/transformations/StringCast.h>
#include <velmora/data/transformations/StringConcat.h>
#include <velmora/data/transformations/StringHash.h>
#include <velmora/data/transformations/StringIDLookup.h>
#include <velmora/data/transformations/Tabular.h>
#include <velmora/data/transformations/TextCompat.h>
#include <velmora/data/transformations/TextTokenizer.h>
#include <velmora/data/transformations/VariableLengthColdStart.h>
#include <velmora/dataset/tokenizers/TextEncoder.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::data {
namespace {

ColumnPtr strings(std::vector<std::string> values) {
  return StringColumn::make(std::move(values));
}
ColumnPtr token(std::vector<uint32_t> values, std::optional<size_t> dim) {
  return TokenColumn::make(std::move(values), dim);
}
ColumnPtr tokens(std::vector<std::vector<uint32_t>> rows,
                 std::optional<size_t> dim) {
  return TokenArrayColumn::make(std::move(rows), dim);
}
ColumnPtr decimal(std::vector<float> values) {
  return DecimalColumn::make(std::move(values));
}
// The width is left unstated, so rows may differ in length, as {1, 2} and {3} do in the weighted
// dedup case.
ColumnPtr decimals(std::vector<std::vector<float>> rows) {
  return DecimalArrayColumn::make(std::move(rows), std::nullopt);
}

// Nodes 1 and 2 are each other's only neighbour and carry one feature each. The ids match the
// "node" columns of the graph cases, so every lookup there finds its node.
std::shared_ptr<automl::GraphInfo> twoNodes() {
  auto graph = std::make_shared<automl::GraphInfo>(1);
  graph->insertNode(1, {0.5f}, {2});
  graph->insertNode(2, {1.5f}, {1});
  return graph;
}

// Every case's input has this many rows.
constexpr size_t kRows = 2;

// One step with an input that its apply accepts. The state is a factory instead of an object
// because apply runs several times per case and may change the state it is given; each run
// therefore starts from a new one.
struct Case {
  std::string name;
  TransformationPtr step;
  ColumnMap::Columns input;
  std::function<State()> state = [] { return State(); };
  // The written dimension comes from the state, which the trace leaves
  // unknown.
  bool dims_from_state = false;
};

// Each input must let apply succeed. Columns no step reads, such as "other", are there on purpose:
// the trace must not report them as read, and it must agree with apply on whether they survive the
// step.
std::vector<Case> cases() {
  auto blanks = std::make_shared<dataset::NaiveSplitTokenizer>(' ');
  auto unigrams = std::make_shared<dataset::NGramEncoder>(1);
  // Many cases hold this column through the same pointer, so a step that altered its input in
  // place would disturb the cases after it.
  auto text = strings({"a b a", "c"});
  // Ids 1 and 2 are the ones in the "ids" column of the mach label case, so both can be looked up.
  // Every call builds a separate index, which keeps the runs independent.
  auto machState = [] {
    auto index = std::make_shared<dataset::mach::MachIndex>(100, 3);
    index->insert(1, {1, 2, 3});
    index->insert(2, {3, 40, 5});
    return State(index);
  };
  auto graphState = [] { return State(twoNodes()); };
  // Several steps appear twice with one option changed, where the option can affect what is read
  // or written: count with and without a bound, dedup with and without weights. Some write to a
  // column they also read, as "dedup" and "offset position" do with "t"; the name is then in the
  // input already, and the dimension comparison is what checks the write. A new entry needs a
  // short name, which labels its failures, and dims_from_state only if the written dimension
  // cannot be known from the step and its input.
  return {
      {"binning",
       std::make_shared<BinningTransformation>("x", "b", 0.0f, 10.0f, 5),
       {{"x", decimal({1, 7})}, {"other", text}}},
      {"temporal updating",
       std::make_shared<CategoricalTemporal>("user", "items", "ts", "out", "k",
                                             3, true, false, 0),
       {{"user", strings({"u", "v"})},
        {"items", tokens({{1}, {2}}, 10)},
        {"ts", TimestampColumn::make({1, 2})}}},
      {"temporal reading",
       std::make_shared<CategoricalTemporal>("user", "items", "ts", "out", "k",
                                             3, false, false, 0),
       {{"user", strings({"u", "v"})},
        {"items", tokens({{1}, {2}}, 10)},
        {"ts", TimestampColumn::make({1, 2})}}},
      {"count bounded",
       std::make_shared<CountTokens>("t", "n", 4),
       {{"t", tokens({{1, 2}, {}}, 10)}}},
      {"count",
       std::make_shared<CountTokens>("t", "n", std::nullopt),
       {{"t", tokens({{1, 2}, {}}, 10)}}},
      {"pairgrams",
       std::make_shared<CrossColumnPairgrams>(
           std::vector<std::string>{"a", "b"}, "p", 50),
       {{"a", token({1, 2}, 5)}, {"b", token({3, 4}, 5)}}},
      {"date",
       std::make_shared<Date>("d", "dd", "%Y-%m-%d"),
       {{"d", strings({"2022-01-03", "2023-05-09"})}}},
      {"dedup weighted",
       std::make_shared<DeduplicateTokens>("t", "w", "ti", "tw"),
       {{"t", tokens({{1, 1}, {2}}, 10)}, {"w", decimals({{1, 2}, {3}})}}},
      {"dedup",
       std::make_shared<DeduplicateTokens>("t", std::nullopt, "t", "tw"),
       {{"t", tokens({{1, 1}, {2}}, 10)}}},
      {"dyadic",
       std::make_shared<DyadicInterval>("t", "ctx", "pr", "iv_", "target", 2,
                                        true),
       {{"t", tokens({{1, 2, 3}, {4, 5}}, 20)},
        {"ctx", tokens({{6}, {}}, 20)},
        {"pr", tokens({{7}, {8}}, 30)},
        {"other", text}}},
      {"feature hash",
       std::make_shared<FeatureHash>(std::vector<std::string>{"t", "x"}, "i",
                                     "v", 100),
       {{"t", tokens({{1, 2}, {3}}, 10)}, {"x", decimal({0.5, 2})}}},
      {"graph builder",
       std::make_shared<GraphBuilder>("node", "nbrs",
                                      std::vector<std::string>{"f"}),
       {{"node", token({1, 2}, std::nullopt)},
        {"nbrs", tokens({{2}, {1}}, std::nullopt)},
        {"f", decimal({0.5, 1.5})}},
       graphState},
      {"neighbour ids",
       std::make_shared<NeighborIds>("node", "ni"),
       {{"node", token({1, 2}, std::nullopt)}},
       graphState},
      {"neighbour features",
       std::make_shared<NeighborFeatures>("node", "nf"),
       {{"node", token({1, 2}, std::nullopt)}},
       graphState,
       true},
      {"hashed position",
       std::make_shared<HashPositionTransform>("t", "hp", 64),
       {{"t", tokens({{1, 2}, {3}}, 10)}}},
      {"offset position",
       std::make_shared<OffsetPositionTransform>("t", "t", 3),
       {{"t", tokens({{1, 2}, {3}}, 10)}}},
      {"mach label",
       std::make_shared<MachLabel>("ids", "buckets"),
       {{"ids", token({1, 2}, std::nullopt)}},
       machState,
       true},
      {"recurrence",
       std::make_shared<Recurrence>("src", "tgt", "src", "lab", 5, 3),
       {{"src", tokens({{1, 7}, {2}}, 15)},
        {"tgt", tokens({{1, 2}, {3}}, 5)},
        {"other", text}}},
      {"regression binning",
       std::make_shared<RegressionBinning>("y", "yb", 0.0f, 10.0f, 20, 2),
       {{"y", decimal({1, 9})}}},
      {"cast token",
       std::make_shared<CastToValue<uint32_t>>("s", "u", 50),
       {{"s", strings({"3", "4"})}}},
      {"cast decimal",
       std::make_shared<CastToValue<float>>("s", "s"),
       {{"s", strings({"3.5", "4"})}}},
      {"cast timestamp",
       std::make_shared<CastToValue<int64_t>>("s", "ts", "%Y-%m-%d"),
       {{"s", strings({"2022-01-03", "2023-05-09"})}}},
      {"cast tokens",
       std::make_shared<CastToArray<uint32_t>>("s", "ua", ' ', 50),
       {{"s", strings({"3 4", "5"})}}},
      {"cast decimals",
       std::make_shared<CastToArray<float>>("s", "fa", ' ', 2),
       {{"s", strings({"3 4", "5 6"})}}},
      {"concat",
       std::make_shared<StringConcat>(std::vector<std::string>{"a", "b"}, "ab",
                                      " "),
       {{"a", text}, {"b", strings({"x", "y"})}}},
      {"concat one",
       std::make_shared<StringConcat>(std::vector<std::string>{"a"}, "ab", " "),
       {{"a", text}}},
      {"string hash",
       std::make_shared<StringHash>("s", "h", 100),
       {{"s", text}}},
      {"string hash split",
       std::make_shared<StringHash>("s", "h", std::nullopt, ' '),
       {{"s", text}}},
      {"id lookup",
       std::make_shared<StringIDLookup>("s", "id", "vocab", 10, ' '),
       {{"s", text}}},
      {"tabular",
       std::make_shared<Tabular>(
           std::vector<NumericalColumn>{NumericalColumn("x", 0, 10, 5)},
           std::vector<CategoricalColumn>{CategoricalColumn("c")}, "tab",
           false),
       {{"x", strings({"1", "7"})}, {"c", strings({"p", "q"})}}},
      {"text compat",
       std::make_shared<TextCompat>("s", "ci", "cv", blanks, unigrams, true,
                                    1000, 100),
       {{"s", text}}},
      {"text tokenizer",
       std::make_shared<TextTokenizer>("s", "ti", "tv", blanks, unigrams, true,
                                       1000),
       {{"s", text}}},
      {"cold start",
       std::make_shared<ColdStartTextAugmentation>(
           std::vector<std::string>{"strong"}, std::vector<std::string>{"weak"},
           "text", TextAugmentationConfig{}, 7),
       {{"strong", strings({"a title", "b title"})},
        {"weak", strings({"some words here. more words", "x y z"})},
        {"other", text}}},
      {"variable length cold start",
       std::make_shared<VariableLengthColdStart>(
           std::vector<std::string>{"strong"}, std::vector<std::string>{"weak"},
           "strong", VariableLengthConfig(), 7),
       {{"strong", strings({"a title", "b title"})},
        {"weak", strings({"w1 w2 w3 w4 w5 w6 w7 w8", "w9 w10 w11 w12 w13"})},
        {"label", strings({"1", "2"})}}},
      // Columns a step writes are no input of the steps after it.
      {"pipeline",
       Pipeline::make(
           {std::make_shared<TextTokenizer>("s", "ti", std::nullopt, blanks,
                                            unigrams, true, 1000),
            std::make_shared<FeatureHash>(std::vector<std::string>{"ti", "x"},
                                          "i", "v", 100)}),
       {{"s", text}, {"x", decimal({1, 2})}}},
  };
}

// Works on a copy of the name-to-pointer map, so the case's input stays whole for the next read to
// be tried. The columns themselves are shared, not copied.
ColumnMap without(const ColumnMap::Columns& columns, const std::string& name) {
  auto copy = columns;
  copy.erase(name);
  return ColumnMap(std::move(copy));
}

// Traces each step twice, with unknown and with known input dimensions, and applies it to the full
// input, to the input less one read column, and to the read columns alone. Comparing these runs
// checks the trace in both directions: nothing reported that apply does not do, and nothing done
// that goes unreported.
TEST(ColumnTrace, EveryStepReportsWhatItsApplyDoes) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // As a saved chain meets user rows: the input's dimensions unknown.
    ColumnTrace trace;
    // Nothing has been written to this trace yet, so every column the step asks for and has not
    // written itself counts as a read of the input.
    c.step->traceColumns(trace);
    // With the input's dimensions known, every written one is known too.
    ColumnTrace sized;
    // A trace learns a dimension only through a write, so the input columns are entered as written
    // ones. They then no longer count as input reads, which is why the reads below are taken from
    // the other trace.
    for (const auto& [name, column] : c.input) {
      sized.write(*c.step, name, column->dim());
    }
    c.step->traceColumns(sized);
    State state = c.state();
    // The input is copied into the new map, leaving c.input available for the later runs.
    const ColumnMap output = c.step->apply(ColumnMap(c.input), state);

    // Every reported write must be in the output, and the next loop asks the reverse for new
    // columns. Either check alone would miss one side: a write reported but not made, or made but
    // not reported.
    for (const auto& [name, written] : trace.writtenColumns()) {
      EXPECT_TRUE(output.containsColumn(name)) << name;
    }
    for (const auto& name : output.columns()) {
      // A column that was already in the input may be untouched or overwritten, so finding it in
      // the output proves nothing about a write.
      if (!c.input.count(name)) {
        EXPECT_TRUE(trace.written(name)) << name;
      }
      // Here the input columns count as written as well, so a name not found was neither given nor
      // reported. The ASSERT stops before the null pointer is used below.
      const auto* written = sized.written(name);
      ASSERT_TRUE(written) << name;
      // An unknown dimension does not equal a known one, so a trace that leaves it out fails
      // unless the case says that it comes from the state. If the trace does state a dimension, it
      // is compared even then.
      if (written->dim || !c.dims_from_state) {
        EXPECT_EQ(written->dim, output.getColumn(name)->dim()) << name;
      }
    }

    // Every read is needed, and the reads are all the step needs (with one
    // column it never reads, as a table that only a step's own columns fill
    // may be refused).
    ColumnMap::Columns needed = {
        {"unread", strings(std::vector<std::string>(kRows))}};
    // Collects the smallest input while showing that each read is needed: if apply succeeded
    // without the column, the reported read would be superfluous and the case fails. The lookup
    // with at throws for a read the input does not have, as "ti" would be in the pipeline case,
    // where the first step writes it.
    for (const auto& read : trace.inputReads()) {
      needed[read.column] = c.input.at(read.column);
      EXPECT_ANY_THROW({
        State fresh = c.state();
        c.step->apply(without(c.input, read.column), fresh);
      }) << read.column;
    }
    // Whatever the runs above stored in their state must not help this one, so it starts from a
    // new state.
    State fresh = c.state();
    // The counterpart of the loop above: a read that the trace failed to report is absent from
    // this input and would make apply throw.
    EXPECT_NO_THROW(c.step->apply(ColumnMap(needed), fresh));

    // Columns the step removed read as removed afterwards.
    for (const auto& [name, column] : c.input) {
      // Reading the name after the step probes the trace: a removed column adds one entry to the
      // dropped reads, one that is still there adds none. The probes add up in the same trace, so
      // the count is taken again for each name.
      size_t before = trace.droppedReads().size();
      trace.read(*c.step, name);
      // The output of apply is the reference here, and the trace has to agree with it.
      bool removed = !output.containsColumn(name);
      EXPECT_EQ(trace.droppedReads().size(), before + (removed ? 1 : 0))
          << name;
      // Written and removed exclude each other: a column gone from the output must not still be
      // listed as written.
      EXPECT_EQ(trace.written(name) != nullptr && removed, false) << name;
    }
    // No input dimensions were given to this trace, so a mismatch could only come from a step
    // disagreeing with a dimension it wrote itself, or with one from an earlier step of the
    // pipeline.
    EXPECT_TRUE(trace.mismatches().empty());
  }
}

// The recurrence requires dimension 5 for "tgt", while the cast states 6 for the "tgt" it writes.
// That gives exactly one mismatch, since "src" comes from the input with no known dimension.
TEST(ColumnTrace, RequiredDimensionsAreComparedWhenKnown) {
  Recurrence recurrence("src", "tgt", "src", "lab", 5, 3);
  CastToArray<uint32_t> cast("s", "tgt", ' ', 6);
  CastToArray<uint32_t> unbounded("s", "tgt", ' ', std::nullopt);

  ColumnTrace known;
  // The cast has to be traced first: the recurrence is compared with what is already written when
  // it reads "tgt".
  cast.traceColumns(known);
  recurrence.traceColumns(known);
  // An ASSERT, because the lines after it index the first entry and would read past the end of an
  // empty list.
  ASSERT_EQ(known.mismatches().size(), 1u);
  EXPECT_EQ(known.mismatches()[0].read.column, "tgt");
  EXPECT_EQ(known.mismatches()[0].required_dim, 5u);
  EXPECT_EQ(known.mismatches()[0].dim, 6u);

  // An input column, or one of unknown width, is not judged.
  for (const Transformation* before :
       {static_cast<const Transformation*>(&unbounded),
        static_cast<const Transformation*>(nullptr)}) {
    ColumnTrace trace;
    // With the unbounded cast, "tgt" is written but its dimension is unknown. With null, no step
    // comes first and "tgt" is an input column.
    if (before) before->traceColumns(trace);
    recurrence.traceColumns(trace);
    EXPECT_TRUE(trace.mismatches().empty());
  }
}

}  // namespace
}  // namespace velmora::data
