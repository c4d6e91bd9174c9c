/*
 * Checks a transformation that turns timed user and item rows into lists of each user's recent
 * items. Small builders make the input columns and the transformation, apply runs them against a
 * State, and the tests then compare either the output rows or the histories left in that State.
 * Because histories outlive a single apply call, several tests depend on the order of their calls,
 * and a fresh State marks where a history must start empty.
 */
#include <velmora/data/transformations/CategoricalTemporal.h>

#include <data/TransformationChecks.h>
#include <support/ErrorText.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::data {
namespace {

using testing::rowsOf;
using velmora::testing::errorOf;

using Rows = std::vector<std::vector<uint32_t>>;

// The three lists need equal lengths, one entry per row. An items argument of {} means no rows,
// while {{}} means one row without items.
ColumnMap interactions(std::vector<std::string> users, Rows items,
                       std::vector<int64_t> times) {
  return ColumnMap({{"user", StringColumn::make(std::move(users))},
                    {"item", TokenArrayColumn::make(std::move(items))},
                    {"time", TimestampColumn::make(std::move(times))}});
}

// Flag order matters at the call sites: update decides whether a row's items enter the history,
// include whether they appear in that row's own output.
CategoricalTemporal temporal(size_t last_n, bool update, bool include,
                             int64_t lag, const std::string& key = "k") {
  return CategoricalTemporal("user", "item", "time", "out", key, last_n, update,
                             include, lag);
}

// Each key's (item, timestamp) entries, oldest first.
std::map<std::string, std::vector<std::pair<uint32_t, int64_t>>> historiesOf(
    State& state, const std::string& key = "k") {
  // Entries are copied into plain pairs, so a result taken before an apply call can be compared
  // with one taken after it.
  std::map<std::string, std::vector<std::pair<uint32_t, int64_t>>> result;
  for (const auto& [user, history] : state.getItemHistoryTracker(key)) {
    auto& entries = result[user];
    for (const auto& entry : history) {
      entries.emplace_back(entry.item, entry.timestamp);
    }
  }
  return result;
}

TEST(CategoricalTemporalTest, RowsSeeTheHistoriesTheRowsBeforeLeft) {
  struct Case {
    const char* name;
    CategoricalTemporal transformation;
    std::vector<std::string> users;
    Rows items;
    std::vector<int64_t> times;
    Rows expected;
  };
  // In the lag case the row at time 20 sees entries no newer than 20 - 10 = 10, so items 2 (time
  // 5) and 1 (time 0) appear and item 3 (time 12) stays hidden. The row at time 12 sees up to time
  // 2, which leaves item 1. Its own item is hidden as well, although include is on.
  const std::vector<Case> cases = {
      {"first row without the current row",
       temporal(5, true, false, 0),
       {"u"},
       {{1, 2}},
       {1},
       {{}}},
      {"current row last item first, at most n",
       temporal(2, true, true, 0),
       {"u"},
       {{1, 2, 3}},
       {1},
       {{3, 2}}},
      {"keys keep apart, newest first",
       temporal(3, true, false, 0),
       {"u", "v", "u", "u", "v"},
       {{1}, {9}, {2, 3}, {4}, {8}},
       {1, 1, 2, 3, 3},
       {{}, {}, {1}, {3, 2, 1}, {9}}},
      {"a lag hides recent entries and the current row but keeps them",
       temporal(5, true, true, 10),
       {"u", "u", "u", "u"},
       {{1}, {2}, {3}, {4}},
       {0, 5, 12, 20},
       {{}, {}, {1}, {2, 1}}},
      {"equal timestamps see each other",
       temporal(3, true, false, 0),
       {"u", "u"},
       {{1}, {2}},
       {5, 5},
       {{}, {1}}},
      {"track_last_n 0 still takes one current item",
       temporal(0, true, true, 0),
       {"u", "u"},
       {{1, 2}, {3}},
       {1, 2},
       {{2}, {3}}},
      {"a long current row fills the output",
       temporal(2, true, true, 0),
       {"u", "u"},
       {{1, 2, 3}, {}},
       {1, 2},
       {{3, 2}, {3, 2}}},
      {"repeated items are emitted as often as they occur",
       temporal(4, true, false, 0),
       {"u", "u", "u"},
       {{7}, {7}, {}},
       {1, 2, 3},
       {{}, {7}, {7, 7}}},
  };
  for (const auto& c : cases) {
    // A new State for each case keeps users named "u" from inheriting the previous case's history.
    State state;
    auto out =
        c.transformation.apply(interactions(c.users, c.items, c.times), state);
    EXPECT_EQ(rowsOf<uint32_t>(out, "out"), c.expected) << c.name;
    EXPECT_FALSE(out.getColumn("out")->dim().has_value());
  }
}

TEST(CategoricalTemporalTest, TrimmingKeepsOnlyTheVisitedEntries) {
  State state;
  // n 2: the second row visits one entry and keeps it, then adds its own.
  temporal(2, true, true, 0)
      .apply(interactions({"u", "u", "u"}, {{1, 2, 3}, {4}, {5}}, {1, 2, 3}),
             state);
  // The third row repeats the pattern: item 5 takes one of the two output places, so one old
  // entry, item 4, is visited and kept while item 3 is dropped. Adding 5 at time 3 leaves these
  // two entries.
  EXPECT_EQ(historiesOf(state)["u"],
            (std::vector<std::pair<uint32_t, int64_t>>{{4, 2}, {5, 3}}));

  // n 0 with updates: the old history goes before the row's items come.
  temporal(0, true, false, 0).apply(interactions({"u"}, {{6, 7}}, {4}), state);
  // Trimming happens before the append, so both new items survive although last_n is 0. They share
  // their row's timestamp.
  EXPECT_EQ(historiesOf(state)["u"],
            (std::vector<std::pair<uint32_t, int64_t>>{{6, 4}, {7, 4}}));
}

TEST(CategoricalTemporalTest, WithoutUpdatesHistoriesStayAndRepeatsMatch) {
  State state;
  temporal(5, true, false, 0)
      .apply(interactions({"u", "u"}, {{1}, {2}}, {1, 2}), state);
  auto reader = temporal(5, false, true, 0);
  ColumnMap rows = interactions({"u", "w"}, {{3}, {4}}, {5, 5});
  // The stored items 1 and 2 follow the current item 3. Had this call recorded item 3, the
  // identical second call would return a longer list.
  auto first = rowsOf<uint32_t>(reader.apply(rows, state), "out");
  EXPECT_EQ(first, (Rows{{3, 2, 1}, {4}}));
  EXPECT_EQ(rowsOf<uint32_t>(reader.apply(rows, state), "out"), first);
  auto histories = historiesOf(state);
  EXPECT_EQ(histories["u"].size(), 2u);
  EXPECT_TRUE(histories.count("w"));  // unseen keys get an empty history
  EXPECT_TRUE(histories["w"].empty());

  // With neither flag the item column is not needed.
  ColumnMap no_items({{"user", StringColumn::make({"u"})},
                      {"time", TimestampColumn::make({9})}});
  // The newest stored entry is still item 2 from time 2, since the reader's items at time 5 were
  // not recorded.
  EXPECT_EQ(rowsOf<uint32_t>(
                temporal(1, false, false, 0).apply(no_items, state), "out"),
            (Rows{{2}}));
}

TEST(CategoricalTemporalTest, TrackerKeysShareOrSeparateHistories) {
  State state;
  temporal(5, true, false, 0, "a")
      .apply(interactions({"u"}, {{1}}, {1}), state);
  auto same = temporal(5, false, false, 0, "a");
  auto other = temporal(5, false, false, 0, "b");
  ColumnMap row = interactions({"u"}, {{}}, {2});
  EXPECT_EQ(rowsOf<uint32_t>(same.apply(row, state), "out"), (Rows{{1}}));
  EXPECT_EQ(rowsOf<uint32_t>(other.apply(row, state), "out"), (Rows{{}}));

  // A batch without rows still registers the tracker under its key, which the archive lookup below
  // relies on.
  State fresh;
  auto empty = same.apply(interactions({}, {}, {}), fresh);
  EXPECT_EQ(empty.getColumn("out")->numRows(), 0u);
  auto trackers = fresh.toArchive()->get("item_history_trackers");
  EXPECT_TRUE(trackers->contains("a"));
}

std::string stateBytes(const State& state) {
  // Comparing the whole serialised state also catches changes outside the histories that
  // historiesOf reads.
  std::stringstream stream;
  ar::serialize(state.toArchive(), stream);
  return stream.str();
}

TEST(CategoricalTemporalTest, ADecreasingTimestampFailsBeforeAnyChange) {
  State state;
  auto t = temporal(5, true, true, 0);
  t.apply(interactions({"u", "v"}, {{1}, {2}}, {9, 3}), state);
  std::string before = stateBytes(state);
  auto before_histories = historiesOf(state);

  // Other keys and earlier rows of this call would have changed histories.
  ColumnMap rows = interactions({"v", "new", "u"}, {{3}, {4}, {5}}, {4, 4, 5});
  // Only the last row is invalid, with 5 after 9 for "u". The rows for "v" and "new" come first,
  // so updating while checking would already have altered the state by the time of the throw.
  EXPECT_EQ(errorOf([&] { t.apply(rows, state); }),
            "Expected increasing timestamps for each tracking key. Found "
            "timestamp 5 after seeing timestamp 9 for tracking key 'u'.");
  EXPECT_EQ(stateBytes(state), before);
  EXPECT_EQ(historiesOf(state), before_histories);

  // Without updates the check still holds; within one call too.
  EXPECT_THROW(temporal(5, false, false, 0).apply(rows, state),
               std::invalid_argument);
  // A reading call normally adds an empty history for an unseen key, so equality here also shows
  // that "new" was not added by the refused call.
  EXPECT_EQ(historiesOf(state), before_histories);
  EXPECT_EQ(errorOf([&] {
              t.apply(interactions({"x", "x"}, {{1}, {2}}, {7, 6}), state);
            }),
            "Expected increasing timestamps for each tracking key. Found "
            "timestamp 6 after seeing timestamp 7 for tracking key 'x'.");
  EXPECT_EQ(historiesOf(state), before_histories);

  // Decreasing across keys is fine.
  t.apply(interactions({"u", "v"}, {{1}, {2}}, {10, 4}), state);
}

TEST(CategoricalTemporalTest, ExplanationsNameEachItem) {
  State state;
  auto t = temporal(5, true, true, 0);
  t.apply(interactions({"u"}, {{1, 2}}, {1}), state);
  ColumnMap input = interactions({"u"}, {{3}}, {2});
  ExplanationMap explanations(input);
  t.buildExplanationMap(input, state, explanations);
  EXPECT_EQ(explanations.explanationsForColumn("out").size(), 3u);
  // The index is the item's value and not its place in the output {3, 2, 1}, where position 2
  // would hold item 1.
  EXPECT_EQ(explanations.explain("out", 2), "User interaction with item: 2");
  EXPECT_EQ(historiesOf(state)["u"].size(), 3u);  // explaining applied it
}

TEST(CategoricalTemporalTest, SavedFormsBehaveAlike) {
  auto t = std::make_shared<CategoricalTemporal>("user", "item", "time", "out",
                                                 "k", 3, true, false, 2);
  ColumnMap rows =
      interactions({"u", "v", "u", "u"}, {{1}, {2}, {3}, {4}}, {1, 1, 4, 9});
  State state;
  Rows expected = rowsOf<uint32_t>(t->apply(rows, state), "out");
  // Each loaded copy starts from an empty State, as the original did; reusing one would add
  // earlier entries to the output.
  for (const auto& loaded : {testing::viaArchive(*t), testing::viaCereal(t)}) {
    State fresh;
    EXPECT_EQ(rowsOf<uint32_t>(loaded->apply(rows, fresh), "out"), expected);
    EXPECT_EQ(loaded->serialize(), t->serialize());
  }
  // The older form writes include_current_row before should_update_history.
  std::string record = testing::stringBytes("k") + testing::u64Bytes(3) +
                       std::string("\0\1", 2) +
                       std::string("\2\0\0\0\0\0\0\0", 8);
  std::string bytes = testing::cerealBytes(t);
  // The record comes last, so the suffix is compared and whatever precedes it is ignored. Update
  // is true and include is false here, so swapped flags would change the bytes.
  EXPECT_EQ(bytes.substr(bytes.size() - record.size()), record);
}

}  // namespace
}  // namespace velmora::data
