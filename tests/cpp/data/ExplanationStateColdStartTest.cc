/*
 * Covers the explanations seeded from a single row, the state that transformations write to, and
 * the source that serves a table as CSV lines. An explanation map can be overwritten through
 * store, and a state hands out its history trackers by name. ColdStartDataSource gives a header
 * and then one record per row; its quoting is checked by feeding the result to the CSV reader.
 * Reading uses a source up, so restart comes before a second pass.
 */
#include <velmora/data/CsvIterator.h>
#include <velmora/data/ExplanationMap.h>
#include <velmora/data/transformations/State.h>
#include <velmora/data/transformations/Transformation.h>
#include <velmora/dataset/CsvDataSource.h>
#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/cold_start/ColdStartDataSource.h>

#include <core/MessageCases.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::data {
namespace {

using dataset::cold_start::ColdStartDataSource;
using tovel::testing::expectMessages;

TEST(ExplanationMapTest, SeedsFromEachColumnKind) {
  ColumnMap row({{"x", DecimalArrayColumn::make({{0.5f, 2.0f, 1234567.0f}})},
                 {"t", TokenArrayColumn::make({{7, 3, 7}})},
                 {"empty", TokenArrayColumn::make({{}})},
                 {"s", StringColumn::make({""})},
                 {"when", TimestampColumn::make({-5})},
                 {"d", DecimalColumn::make({4.0f})}});
  ExplanationMap map(row);
  // Decimals in an array are keyed by position and tokens by value, so the repeated 7 leaves two
  // entries in 't'. The timestamp and the single decimal sit at key 0. Decimals print with six
  // significant digits: 1234567 becomes 1.23457e+06.
  EXPECT_EQ(map.explain("x", 0), "decimal 0.5 from column 'x'");
  EXPECT_EQ(map.explain("x", 1), "decimal 2 from column 'x'");
  EXPECT_EQ(map.explain("x", 2), "decimal 1.23457e+06 from column 'x'");
  EXPECT_EQ(map.explain("t", 7), "token 7 from column 't'");
  EXPECT_EQ(map.explanationsForColumn("t").size(), 2u);
  EXPECT_EQ(map.explainKey("s", ""), "column 's'");
  EXPECT_EQ(map.explain("when", 0), "timestamp -5 from column 'when'");
  EXPECT_EQ(map.explain("d", 0), "decimal 4 from column 'd'");
  // Storing under a key that is in use replaces its text.
  map.store("t", 7, "second");
  EXPECT_EQ(map.explain("t", 7), "second");

  // A column without entries and an unknown key in a filled column have messages of their own.
  expectMessages<std::runtime_error>({
      {[&] { map.explain("empty", 0); },
       "No explanations found for column 'empty'."},
      {[&] { map.explain("t", 12); },
       "No explanation found for feature 12 in column 't'."},
      {[&] { map.explainKey("s", "k"); },
       "No explanation found for feature 'k' in column 's'."},
  });
  // Neither zero rows nor two are accepted. The braces matter: with parentheses, map(ColumnMap())
  // would declare a function and construct nothing.
  expectMessages<std::invalid_argument>({
      {[] { ExplanationMap map{ColumnMap()}; },
       "ExplanationMap can only be constructed from column maps with a "
       "single row."},
      {[] {
         ExplanationMap(ColumnMap({{"s", StringColumn::make({"a", "b"})}}));
       },
       "ExplanationMap can only be constructed from column maps with a "
       "single row."},
  });
}

// Returns the columns as they came but writes to the state, so that a state kept between calls
// would show: the second push would make the size 2. buildExplanationMap is not overridden, so a
// call to it reaches the base class's refusal.
class Identity final : public Transformation {
 public:
  ColumnMap apply(ColumnMap columns, State& state) const final {
    state.getItemHistoryTracker("seen")["k"].push_back({1, 2});
    EXPECT_EQ(state.getItemHistoryTracker("seen")["k"].size(), 1u);
    return columns;
  }
  void traceColumns(ColumnTrace& /*trace*/) const final {}
  ar::ConstArchivePtr toArchive() const final { return ar::Map::make(); }
};

TEST(TransformationTest, StatelessCallsStartEmptyAndRcaDefaultRefuses) {
  Identity t;
  ColumnMap row({{"s", StringColumn::make({"a"})}});
  t.applyStateless(row);
  t.applyStateless(row);  // the tracker of the first call is gone
  ExplanationMap explanations(row);
  State state;
  expectMessages<std::runtime_error>(
      {{[&] { t.buildExplanationMap(row, state, explanations); },
        "RCA is not supported for this transformation."}});
}

TEST(StateTest, ArchiveRoundTrip) {
  State empty;
  auto archive = empty.toArchive();
  // Both sections are written even when they are empty.
  EXPECT_EQ(archive->map().size(), 2u);
  EXPECT_EQ(archive->get("vocabs")->map().size(), 0u);

  State state;
  auto& queue = state.getItemHistoryTracker("tracker")["user"];
  queue.push_back({7, 100});
  queue.push_back({9, 250});
  auto saved = state.toArchive();
  const auto& tracker = saved->get("item_history_trackers")->get("tracker");
  // A tracker is saved as two maps with parallel lists per key: 'user' has the items 7 and 9
  // beside the times 100 and 250. Loading pairs them by index, so the order and the lengths must
  // match.
  EXPECT_EQ(tracker->get("items")->getAs<std::vector<uint32_t>>("user"),
            (std::vector<uint32_t>{7, 9}));
  State loaded(*saved);
  const auto& back = loaded.getItemHistoryTracker("tracker")["user"];
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].item, 9u);
  EXPECT_EQ(back[1].timestamp, 250);

  auto bad_tracker = ar::Map::make();
  auto items = ar::Map::make();
  // Two items against one timestamp cannot be paired, so the load has to refuse this archive.
  items->set("u", ar::value(std::vector<uint32_t>{1, 2}));
  auto times = ar::Map::make();
  times->set("u", ar::value(std::vector<int64_t>{1}));
  bad_tracker->set("items", items);
  bad_tracker->set("timestamps", times);
  auto trackers = ar::Map::make();
  trackers->set("t", bad_tracker);
  auto bad = ar::Map::make();
  bad->set("vocabs", ar::Map::make());
  bad->set("item_history_trackers", trackers);
  expectMessages<std::invalid_argument>({
      {[&] { State s(*bad); },
       "Mismatch between item size and timestamp size deserializing history "
       "tracker."},
      {[&] { state.machIndex(); },
       "Transformation state does not contain MachIndex."},
  });
}

ColumnMap documents() {
  return ColumnMap({{"text", StringColumn::make({"a b", "c", "d"})},
                    {"label", StringColumn::make({"1", "2", "3"})}});
}

TEST(ColdStartDataSourceTest, ServesHeaderThenRows) {
  ColdStartDataSource source(documents(), "text", "label", ',', ':', "docs");
  std::vector<std::string> lines;
  while (auto line = source.nextLine()) lines.push_back(*line);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"label,text", "1,a b", "2,c", "3,d"}));
  EXPECT_EQ(source.resourceName(), "docs");

  source.restart();
  // The header counts as a line, so the first batch of 2 holds just one row.
  EXPECT_EQ(*source.nextBatch(2), (dataset::LineBatch{"label,text", "1,a b"}));
  EXPECT_EQ(*source.nextBatch(2), (dataset::LineBatch{"2,c", "3,d"}));
  EXPECT_FALSE(source.nextBatch(2));
  source.restart();
  // A batch size of 0 sets no limit: the header and the three rows come at once.
  EXPECT_EQ(source.nextBatch(0)->size(), 4u);

  ColdStartDataSource empty(ColumnMap({{"text", StringColumn::make({})},
                                       {"label", StringColumn::make({})}}),
                            "text", "label", ',', std::nullopt, "none");
  EXPECT_EQ(*empty.nextBatch(5), dataset::LineBatch{"label,text"});

  expectMessages<std::invalid_argument>({
      {[] {
         // The label column 'missing' is absent as well; the text column is the one reported.
         ColdStartDataSource(ColumnMap({{"label", StringColumn::make({})}}),
                             "text", "missing", ',', std::nullopt, "r");
       },
       "Unable to find column with name 'text'. The columns found are "
       "['label']."},
  });
}

TEST(ColdStartDataSourceTest, FieldsReadBackAsTheyWere) {
  struct Case {
    std::string text;
    std::string read_back;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"one, two\nthree", "one, two\nthree"},
      {"carriage\rreturn", "carriage\rreturn"},
      {"say \"hi\" now", "say \"hi\" now"},
      {"\"hi\" first", "\"hi\" first"},
      {"last \"", "last \""},
      // A quote and the delimiter: the field is quoted with its quotes
      // doubled to stay one field, and the reader gives them back doubled.
      {"say \"hi\", now", "say \"\"hi\"\", now"},
      // The reader takes a field that opens with a quote and closes at its
      // pair for a quoted one and drops the pair; no writing of it reads
      // back whole.
      {"\"hi\"", "hi"},
  };
  std::vector<std::string> texts;
  std::vector<std::string> labels;
  for (const auto& c : cases) {
    texts.push_back(c.text);
    // The labels carry a stray quote too. Inside a field that does not open with one, it must not
    // start a quoted field.
    labels.push_back("l\"" + std::to_string(labels.size()));
  }
  // The lists are copied into the table because labels is compared again after the read.
  ColumnMap table({{"text", StringColumn::make(std::vector(texts))},
                   {"label", StringColumn::make(std::vector(labels))}});
  auto source = std::make_shared<ColdStartDataSource>(table, "text", "label",
                                                      ',', std::nullopt, "r");
  auto read = CsvIterator::all(source, ',');
  auto column = [&](const std::string& name) {
    return std::dynamic_pointer_cast<StringColumn>(read.getColumn(name))
        ->data();
  };
  // A line break that split a field would change the number of rows, and the loop below indexes by
  // row, so the test stops here on a mismatch.
  ASSERT_EQ(column("text").size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(column("text")[i], cases[i].read_back) << cases[i].text;
  }
  EXPECT_EQ(column("label"), labels);

  source->restart();
  // CsvDataSource returns whole records, so the field with a line break comes back from a single
  // nextLine call.
  dataset::CsvDataSource records(source, ',');
  records.nextLine();
  EXPECT_EQ(*records.nextLine(), "l\"0,plain");  // unchanged when plain
  auto fields = dataset::csv::parseLine(*records.nextLine(), ',');
  EXPECT_EQ(fields, (std::vector<std::string>{"l\"1", "one, two\nthree"}));
  // A carriage return is enough to have the field quoted. Inner quotes without the delimiter are
  // not, as the next record shows.
  EXPECT_EQ(*records.nextLine(), "l\"2,\"carriage\rreturn\"");
  EXPECT_EQ(*records.nextLine(), "l\"3,say \"hi\" now");
}

}  // namespace
}  // namespace velmora::data
