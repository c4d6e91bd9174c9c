// How the front object fills the column-level options and picks a backend
// from the target's type, the graph columns and the options.

#include <velmora/automl/ovex/BackendChoice.h>
#include <velmora/automl/ovex/OptionMap.h>

#include <gtest/gtest.h>

#include "core/MessageCases.h"

namespace velmora::automl::ovex {
namespace {

using tovel::testing::expectMessages;

TEST(BackendChoice, TabularOptionsFromOptions) {
  // With neither option the dimension is 100000. Either name sets it alone, and "fhr" wins when
  // both are given.
  std::vector<std::pair<OptionMap, uint32_t>> cases = {
      {{}, 100000},
      {{{"input_dim", 5000u}}, 5000},
      {{{"fhr", 7000u}}, 7000},
      {{{"input_dim", 5000u}, {"fhr", 7000u}}, 7000},
  };
  for (const auto& [options, input_dim] : cases) {
    EXPECT_EQ(tabularOptions(options, "d", 0, ',').input_dim, input_dim);
  }

  // Granularity, lookahead and delimiter are passed as arguments rather than through the map, and
  // should arrive unchanged.
  auto tabular = tabularOptions({{"contextual_columns", true}}, "w", 3, '\t');
  EXPECT_EQ(tabular.fixed_limit, 15u);
  EXPECT_TRUE(tabular.contextual_columns);
  EXPECT_EQ(tabular.time_granularity, "w");
  EXPECT_EQ(tabular.lookahead, 3u);
  EXPECT_EQ(tabular.delimiter, '\t');

  // The stored type decides, not the value: 5000.0f is a whole number and 1u would convert to
  // true, yet both are refused.
  expectMessages<std::invalid_argument>({
      {[] {
         tabularOptions({{"input_dim", 5000.0f}}, "d", 0, ',');
       },
       "Expected parameter 'input_dim' to have type integer."},
      {[] {
         tabularOptions({{"contextual_columns", 1u}}, "d", 0, ',');
       },
       "Expected parameter 'contextual_columns' to have type boolean."},
  });
}

TEST(BackendChoice, KindFromTargetAndOptions) {
  auto text = std::make_shared<TextDataType>();
  ColumnDataTypes categorical = {
      {"text", text}, {"label", std::make_shared<CategoricalDataType>()}};
  ColumnDataTypes numerical = {
      {"text", text},
      {"label", std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0))}};
  ColumnDataTypes sequence = {{"text", text},
                              {"label", std::make_shared<SequenceDataType>()}};
  // Starts as a copy of the categorical columns, so the two added graph columns are what moves the
  // choice from Classifier to Graph.
  ColumnDataTypes graph = categorical;
  graph["neighbors"] = std::make_shared<NeighborsDataType>();
  graph["node"] = std::make_shared<NodeIDDataType>();

  struct Case {
    ColumnDataTypes types;
    std::optional<uint32_t> classes;
    OptionMap options;
    BackendKind kind;
  };
  // The numerical row has no class count, which shows that the count is required for categorical
  // targets and not for this one. The 1u given for "norvax" would be refused as a non-boolean if
  // it were read, so reaching Mach proves that it was skipped.
  std::vector<Case> cases = {
      {categorical, 4, {}, BackendKind::Classifier},
      {categorical, 4, {{"extreme_classification", true}}, BackendKind::Mach},
      // "norvax" is not read once extreme classification is asked for.
      {categorical,
       4,
       {{"extreme_classification", true}, {"norvax", 1u}},
       BackendKind::Mach},
      {categorical, 4, {{"norvax", true}, {"v1", true}}, BackendKind::MachV1},
      {numerical, std::nullopt, {}, BackendKind::Regression},
      {sequence, 4, {}, BackendKind::Recurrent},
      {graph, 4, {}, BackendKind::Graph},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseBackend(c.types, "label", c.classes, c.options), c.kind);
  }
}

TEST(BackendChoice, Refusals) {
  auto text = std::make_shared<TextDataType>();
  ColumnDataTypes numerical = {
      {"text", text},
      {"label", std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0))}};
  // Has a neighbors column without a node id, one against none. Its target is numerical too, yet
  // the expected message is about the counts, so that check comes before the one on the target's
  // type.
  ColumnDataTypes one_neighbors = numerical;
  one_neighbors["neighbors"] = std::make_shared<NeighborsDataType>();
  // Adding the node id evens the counts at one each. The graph check then passes, and the refusal
  // comes from pairing a numerical target with a graph.
  ColumnDataTypes numerical_graph = one_neighbors;
  numerical_graph["node"] = std::make_shared<NodeIDDataType>();
  ColumnDataTypes date = {{"label", std::make_shared<DateDataType>()}};
  ColumnDataTypes categorical = {
      {"label", std::make_shared<CategoricalDataType>()}};

  // Wraps the call in a closure over copies, so the exception is raised inside expectMessages and
  // not while the list is being built.
  auto choose = [](ColumnDataTypes types, std::optional<uint32_t> classes,
                   OptionMap options = {}) {
    return [types, classes, options] {
      chooseBackend(types, "label", classes, options);
    };
  };
  expectMessages<std::invalid_argument>({
      {choose({}, 2), "Target column provided was not found in data_types."},
      {choose(one_neighbors, 2),
       "Expected either 1 of both neighbor and node id data types (for a "
       "graph learning problem) or 0 of both (for a non-graph learning "
       "problem). Instead, found 1 neighbor data types and 0 node id data "
       "types."},
      // The class count is checked before any option is read.
      {choose(categorical, std::nullopt, {{"extreme_classification", 1u}}),
       "The number of target classes must be specified for categorical "
       "data."},
      {choose(numerical_graph, 2),
       "Unsupported OVEX configuration: numerical target with a graph "
       "dataset."},
      {choose(date, 2),
       "Unsupported OVEX configuration: non numeric/categorical/sequential "
       "target."},
      {choose(categorical, 2, {{"extreme_classification", 1u}}),
       "Expected parameter 'extreme_classification' to have type boolean."},
      {[] { checkSvmFileFormat("CSV"); }, "File format CSV is not supported."},
  });
  // Passing means not throwing. The two spellings show that letter case does not matter for the
  // accepted format.
  checkSvmFileFormat("SVM");
  checkSvmFileFormat("Svm");
}

}  // namespace
}  // namespace velmora::automl::ovex
