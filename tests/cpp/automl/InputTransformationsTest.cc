/*
 * Checks how a table's schema, column names with their data types, becomes the chain of steps that
 * featurizes its rows. The tests build the chain with inputTransformations, flatten it into
 * archives with steps() and compare step types, column names and settings, so no rows are run
 * through it. Reserved names, temporal relationships and time lags are tested first, on their own,
 * because the built chains depend on them. Assertions by position, such as step 5 or step 4, hold
 * through the kinds() comparison above them: a step added or moved shifts them. Bad schemas are
 * matched by exception type and message.
 */
#include <velmora/automl/InputTransformations.h>
#include <velmora/automl/ReservedColumns.h>
#include <velmora/automl/TemporalTransformations.h>
#include <velmora/data/transformations/Pipeline.h>

#include <core/MessageCases.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::automl {
namespace {

using tovel::testing::expectMessages;
using tovel::testing::MessageCases;

DataTypePtr categorical(std::optional<char> delimiter = std::nullopt) {
  return std::make_shared<CategoricalDataType>(delimiter);
}
DataTypePtr numerical() {
  return std::make_shared<NumericalDataType>(std::make_pair(0.0, 10.0), "xs");
}
DataTypePtr text() { return std::make_shared<TextDataType>(); }
DataTypePtr date() { return std::make_shared<DateDataType>(); }

// Each step's archive, in running order.
std::vector<ar::ConstArchivePtr> steps(const data::TransformationPtr& t) {
  std::vector<ar::ConstArchivePtr> out;
  auto pipeline = std::dynamic_pointer_cast<data::Pipeline>(t);
  // A lone transformation is not a Pipeline, so the cast gives null and the result is a list of
  // one archive. Callers can then index and compare both shapes in the same way.
  if (!pipeline) return {t->toArchive()};
  for (const auto& step : pipeline->transformations()) {
    out.push_back(step->toArchive());
  }
  return out;
}

std::vector<std::string> kinds(const std::vector<ar::ConstArchivePtr>& all) {
  std::vector<std::string> out;
  for (const auto& a : all) out.push_back(a->getAs<std::string>("type"));
  return out;
}

std::vector<std::string> strings(const ar::ConstArchivePtr& a,
                                 const std::string& key) {
  return a->getAs<std::vector<std::string>>(key);
}

TEST(ReservedColumnsTest, NamesAndChecks) {
  for (std::string name : {"____", "__a__", "__x__a__", "__labels__"}) {
    EXPECT_TRUE(isReservedColumnName(name)) << name;
  }
  // With two or three underscores the opening and closing pairs would overlap, so these names are
  // free, while four, as above, is the shortest reserved name. A line break between the pairs also
  // keeps a name from being reserved.
  for (std::string name : {"__", "___", "x__a__", "_a__", "__a_", "a__b",
                           "__a\nb__", "__\r__"}) {
    EXPECT_FALSE(isReservedColumnName(name)) << name;
  }
  auto message = [](const std::string& name) {
    return "Column name '" + name +
           "' is a reserved column name. Input columns cannot start and end "
           "with '__'";
  };
  // The second case lists __z__ first but expects __b__ in the message: with several reserved
  // names the report goes by name order, not by the order written here.
  expectMessages<std::invalid_argument>(
      {{[] { checkNoReservedColumnNames({{"a", text()}, {"__labels__", text()}}); },
        message("__labels__")},
       {[] {
          checkNoReservedColumnNames(
              {{"__z__", text()}, {"__b__", text()}, {"x", text()}});
        },
        message("__b__")}});
  EXPECT_NO_THROW(checkNoReservedColumnNames({{"x__a__", text()}}));
  // Built names wrap the input name in the reserved pattern, inner underscores included. As such
  // names are refused in the user's schema, a built column cannot collide with an input column
  // that passed the check.
  EXPECT_EQ(tokenizedColumnName("x__a"), "__x__a_tokenized__");
  EXPECT_EQ(categoricalTemporalColumnName(12), "__categorical_temporal_12__");
}

TEST(TemporalRelationshipsTest, Resolution) {
  ColumnDataTypes types = {
      {"user", categorical()}, {"price", numerical()}, {"item", categorical()},
      {"title", text()}};
  // A ready-made configuration passes through as it stands, even for a column that types does not
  // hold. A plain string is looked up in types, as the failures below show.
  auto exact = TemporalConfig::categorical("elsewhere", 7, true);
  UserTemporalRelationships user = {
      {"user", {std::string("price"), exact, std::string("item")}},
      {"empty", {}}};

  // The numerical history length is four times the lookahead, with a lookahead of 0 counted as 1:
  // 0 and 1 both give 4, and 3 gives 12.
  for (auto [lookahead, length] :
       std::vector<std::pair<uint32_t, uint32_t>>{{0, 4}, {1, 4}, {3, 12}}) {
    auto resolved = makeTemporalRelationships(types, user, lookahead);
    EXPECT_FALSE(resolved.count("empty"));
    const auto& list = resolved.at("user");
    // The numerical name gives one entry, the ready-made one stays as it is, and the categorical
    // name expands to five windows: 1 + 1 + 5 = 7, in the order the user listed them.
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[0].asNumerical().history_length, length);
    EXPECT_EQ(list[1].column_name, "elsewhere");
    EXPECT_EQ(list[1].track_last_n, 7u);
    std::vector<uint32_t> last_n;
    for (size_t i = 2; i < 7; i++) {
      auto view = list[i].asCategorical();
      last_n.push_back(view.track_last_n);
      EXPECT_EQ(view.use_metadata, view.track_last_n == 5);
      EXPECT_FALSE(view.column_known_during_inference);
    }
    EXPECT_EQ(last_n, (std::vector<uint32_t>{1, 2, 5, 10, 25}));
  }

  expectMessages<std::invalid_argument>({
      {[&] { makeTemporalRelationships(types, {{"user", {std::string("nope")}}}, 0); },
       "The tracked column 'nope' is not found in data_types."},
      {[&] { makeTemporalRelationships(types, {{"user", {std::string("title")}}}, 0); },
       "title is neither numerical nor categorical. Only numerical and "
       "categorical columns can be tracked temporally."},
      {[] { TemporalConfig::numerical("p", 3).asCategorical(); },
       "[TemporalConfig] Tried to cast non-categorical config as a "
       "categorical config."},
      {[] { TemporalConfig::categorical("p", 3).asNumerical(); },
       "[TemporalConfig] Tried to cast non-numerical config as a numerical "
       "config."},
  });
}

TEST(TemporalRelationshipsTest, TimeLag) {
  auto lag = [](const std::string& granularity, uint32_t lookahead) {
    TabularOptions options;
    options.time_granularity = granularity;
    options.lookahead = lookahead;
    return temporalTimeLag(options);
  };
  EXPECT_EQ(lag("d", 0), 0);
  // The lag is the lookahead times the granularity in seconds, here 2 * 86400 = 172800. Case does
  // not matter in the names, so Daily, W and biWeekly are accepted.
  EXPECT_EQ(lag("Daily", 2), 172800);
  EXPECT_EQ(lag("W", 1), 604800);
  EXPECT_EQ(lag("biWeekly", 1), 1209600);
  // A month counts as 30 days: 30 * 86400 = 2592000.
  EXPECT_EQ(lag("m", 1), 2592000);
  // 50000 * 86400 = 4320000000 is above the unsigned 32-bit limit of 4294967295, so the product
  // has to be formed in 64 bits although the lookahead is a uint32_t.
  EXPECT_EQ(lag("daily", 50000), int64_t{4320000000});
  auto message = [](const std::string& shown) {
    return shown +
           " is not a valid granularity option. The options are 'daily' / "
           "'d', 'weekly' / 'w', 'biweekly' / 'b', and 'monthly' / 'm',";
  };
  // The message repeats the caller's own spelling, Hourly and not hourly. Names must match in
  // full, so day fails, and a lookahead of 0 does not skip the check.
  expectMessages<std::invalid_argument>({{[&] { lag("Hourly", 0); }, message("Hourly")},
                                         {[&] { lag("", 1); }, message("")},
                                         {[&] { lag("day", 1); }, message("day")}});
}

TEST(InputTransformationsTest, SingleTextColumnIsABareTokenizer) {
  TabularOptions options;
  options.input_dim = 777;
  auto [t, outputs] = inputTransformations(
      {{"text", text()}, {"label", categorical()}}, "label", {}, options, true);
  EXPECT_FALSE(std::dynamic_pointer_cast<data::Pipeline>(t));
  auto a = t->toArchive();
  EXPECT_EQ(a->getAs<std::string>("type"), "text_tokenizer");
  EXPECT_EQ(a->getAs<uint64_t>("dim"), 777u);
  EXPECT_EQ(a->getAs<std::string>("output_values"), kFeaturizedValues);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0], data::OutputColumns(kFeaturizedIndices, kFeaturizedValues));

  // A second input column takes the general road.
  auto general = inputTransformations(
      {{"text", text()}, {"n", numerical()}, {"label", categorical()}},
      "label", {}, options, true);
  auto all = steps(general.first);
  EXPECT_EQ(kinds(all),
            (std::vector<std::string>{"text_tokenizer", "tabular", "feature_hash"}));
  // Here the tokenizer keeps the unreduced range, because the closing feature_hash step brings the
  // joined columns down to the input dimension. The single text column has no such step after it,
  // so its tokenizer applied 777 itself.
  EXPECT_EQ(all[0]->getAs<uint64_t>("dim"), kUnreducedDim);
  EXPECT_EQ(general.second, outputs);
}

TEST(InputTransformationsTest, OutputOrder) {
  // The prefixes a to h fix the name order on which the expected steps rely. g_nbrs and h_node add
  // neither a step nor an input to the final hash.
  ColumnDataTypes types = {
      {"a_num", numerical()},
      {"b_tags", categorical('|')},
      {"c_seq", std::make_shared<SequenceDataType>(',')},
      {"d_text", text()},
      {"e_cat", categorical()},
      {"f_when", date()},
      {"g_nbrs", std::make_shared<NeighborsDataType>()},
      {"h_node", std::make_shared<NodeIDDataType>()},
      {"label", numerical()},
  };
  TabularOptions options;
  options.contextual_columns = true;
  auto [t, outputs] = inputTransformations(types, "label", {}, options, true);
  auto all = steps(t);
  EXPECT_EQ(kinds(all),
            (std::vector<std::string>{"text_tokenizer", "string_hash",
                                      "hashed_position", "text_tokenizer", "date",
                                      "tabular", "feature_hash"}));
  // Columns with a step of their own come in name order and the joint tabular column comes last.
  // a_num and e_cat are absent by name because they are folded into __tabular_columns__.
  EXPECT_EQ(strings(all.back(), "input_columns"),
            (std::vector<std::string>{"__b_tags_categorical__", "__c_seq_sequence__",
                                      "__d_text_tokenized__", "__f_when_date__",
                                      "__tabular_columns__"}));
  EXPECT_EQ(all.back()->getAs<uint64_t>("hash_range"), 100000u);
  // contextual_columns is what turns on pairgrams across columns in the tabular step.
  EXPECT_TRUE(all[5]->getAs<bool>("cross_column_pairgrams"));
  // The target is never an input; the single-valued category and the number
  // go through the tabular step.
  EXPECT_EQ(all[5]->get("numerical_columns")->list().size(), 1u);
  EXPECT_EQ(all[5]->get("categorical_columns")->list().size(), 1u);

  // With the target as the sole column nothing is left to featurize, yet the hash step stays. The
  // text target must not be mistaken for the single text input that gets a bare tokenizer.
  auto only_target = inputTransformations({{"label", text()}}, "label", {},
                                          options, true);
  EXPECT_EQ(kinds(steps(only_target.first)),
            (std::vector<std::string>{"feature_hash"}));
}

TEST(InputTransformationsTest, TemporalSteps) {
  ColumnDataTypes types = {{"user", categorical()}, {"shop", categorical()},
                           {"item", categorical(';')}, {"when", date()},
                           {"label", categorical()}, {"price", numerical()}};
  // Temporal columns are numbered by key in name order, then by list order: 0 and 1 belong to
  // shop, 2 and 3 to user.
  TemporalRelationships relationships = {
      {"shop", {TemporalConfig::categorical("item", 3, true),
                TemporalConfig::categorical("label", 4, true)}},
      {"user", {TemporalConfig::categorical("item", 5),
                TemporalConfig::categorical("label", 6)}}};
  TabularOptions options;
  // The default granularity is a day, so this lookahead gives the time_lag of 172800 checked
  // below.
  options.lookahead = 2;

  auto training = steps(
      inputTransformations(types, "label", relationships, options, true).first);
  auto inference = steps(
      inputTransformations(types, "label", relationships, options, false).first);
  // Tracked columns contribute nothing per column; keys and the date do.
  EXPECT_EQ(kinds(training),
            (std::vector<std::string>{"date", "tabular", "cast_to_value_i64",
                                      "string_hash", "categorical_temporal",
                                      "string_hash", "categorical_temporal",
                                      "string_hash", "categorical_temporal",
                                      "string_hash", "categorical_temporal",
                                      "feature_hash"}));
  // The target's values are not hashed when predicting.
  EXPECT_EQ(kinds(inference),
            (std::vector<std::string>{"date", "tabular", "cast_to_value_i64",
                                      "string_hash", "categorical_temporal",
                                      "categorical_temporal", "string_hash",
                                      "categorical_temporal", "categorical_temporal",
                                      "feature_hash"}));
  EXPECT_EQ(strings(training.back(), "input_columns"),
            (std::vector<std::string>{"__when_date__", "__tabular_columns__",
                                      "__categorical_temporal_0__",
                                      "__categorical_temporal_1__",
                                      "__categorical_temporal_2__",
                                      "__categorical_temporal_3__"}));
  // Step 4 is the first temporal step in both lists. After it the positions part: inference has no
  // hash of the target, so the second temporal step is at 6 in training and at 5 in inference.
  auto first = training[4];
  EXPECT_EQ(first->getAs<std::string>("user_column"), "shop");
  EXPECT_EQ(first->getAs<std::string>("item_column"), "__item_item_ids__");
  EXPECT_EQ(first->getAs<std::string>("tracker_key"), "__categorical_temporal_0__");
  EXPECT_TRUE(first->getAs<bool>("include_current_row"));
  EXPECT_EQ(first->getAs<int64_t>("time_lag"), 172800);
  EXPECT_TRUE(first->getAs<bool>("should_update_history"));
  // With the flag off, predicting on a row leaves the history as training built it.
  EXPECT_FALSE(inference[4]->getAs<bool>("should_update_history"));
  // Known target values are never the row's own.
  EXPECT_FALSE(training[6]->getAs<bool>("include_current_row"));
  EXPECT_EQ(training[3]->getAs<char>("delimiter"), ';');
  // Step 5 is the hash of the target; an absent output_range entry means that no smaller range is
  // asked of it.
  EXPECT_FALSE(training[5]->contains("output_range"));
}

TEST(InputTransformationsTest, Failures) {
  auto build = [](ColumnDataTypes types, TemporalRelationships relationships,
                  std::string granularity = "d") {
    TabularOptions options;
    options.time_granularity = std::move(granularity);
    inputTransformations(types, "label", relationships, options, true);
  };
  ColumnDataTypes base = {{"user", categorical()}, {"item", categorical()},
                          {"when", date()}, {"label", categorical()},
                          {"price", numerical()}};
  // Works on a copy, so cases do not affect one another. Assignment by name adds or replaces:
  // later gives a second date, while when as a category leaves no date at all.
  auto with = [&](const std::string& name, DataTypePtr type) {
    auto copy = base;
    copy[name] = std::move(type);
    return copy;
  };
  auto item = TemporalConfig::categorical("item", 2);
  // The cases are callables that run in the expectMessages call below, so base, with and item,
  // captured by reference, must live until then. Each case breaks one rule and keeps the rest
  // valid; with two broken, the message would depend on which check runs first.
  MessageCases cases = {
      {[&] { build({{"x", text()}}, {}); },
       "Target column was not specified in data_types."},
      {[&] { build(with("__user__", text()), {}); },
       "Column name '__user__' is a reserved column name. Input columns cannot "
       "start and end with '__'"},
      {[&] { build(with("later", date()), {{"user", {item}}}); },
       "There can only be one timestamp column."},
      {[&] { build(with("when", categorical()), {{"user", {item}}}); },
       "There has to be a timestamp column in order to use temporal tracking "
       "relationships."},
      {[&] { build(base, {{"nobody", {item}}}); },
       "Tracking key column 'nobody' is not specified in data_types."},
      {[&] { build(base, {{"price", {item}}}); },
       "Tracking key column must be categorical."},
      {[&] { build(base, {{"label", {item}}}); },
       "Tracking key column cannot be the label column."},
      {[&] { build(base, {{"user", {TemporalConfig::numerical("price", 4)}}}); },
       "Only categorical temporal tracking is supported."},
      {[&] { build(base, {{"user", {TemporalConfig::categorical("gone", 1)}}}); },
       "Tracked column 'gone' is not specified in data_types."},
      {[&] { build(base, {{"user", {TemporalConfig::categorical("price", 1)}}}); },
       "Expected the tracked column 'price' to be categorical."},
      {[&] { build(base, {{"user", {item}}}, "hourly"); },
       "hourly is not a valid granularity option. The options are 'daily' / "
       "'d', 'weekly' / 'w', 'biweekly' / 'b', and 'monthly' / 'm',"},
      {[&] {
         build(with("price", std::make_shared<NumericalDataType>(
                                 std::make_pair(0.0, 1.0), "huge")),
               {});
       },
       "Invalid numerical granularity \"huge\". Choose one of "
       "\"extrasmall\"/\"xs\", \"small\"/\"s\", \"medium\"/\"m\", "
       "\"large\"/\"l\", or \"extralarge\"/\"xl\"."},
  };
  expectMessages<std::invalid_argument>(cases);
  // Without configurations the granularity is never read.
  EXPECT_NO_THROW(build(base, {{"user", {}}}, "hourly"));
}

}  // namespace
}  // namespace velmora::automl
