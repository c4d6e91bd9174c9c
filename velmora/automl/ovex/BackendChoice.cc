/*
 * Settles from the column types and the user's options which network backend to build and which
 * column-level settings go with it. chooseBackend finds the target, lets isGraph judge the whole
 * set of columns, then narrows by the target's type and, for categorical targets, by options. No
 * state is kept between calls, and a combination that fits no backend ends in
 * std::invalid_argument.
 */
#include <velmora/automl/ovex/BackendChoice.h>

#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/text/StringManipulation.h>

#include <stdexcept>
#include <utility>

namespace velmora::automl::ovex {

TabularOptions tabularOptions(const OptionMap& options,
                              std::string time_granularity, uint32_t lookahead,
                              char delimiter) {
  TabularOptions tabular;
  tabular.contextual_columns =
      options.get<bool>("contextual_columns", "boolean", false);
  tabular.time_granularity = std::move(time_granularity);
  tabular.lookahead = lookahead;
  tabular.delimiter = delimiter;
  tabular.input_dim = options.get<uint32_t>("input_dim", "integer", 100000);
  // Read after "input_dim" so that it wins: input_dim 5000 with fhr 20000 gives 20000.
  if (options.contains("fhr")) {
    tabular.input_dim = options.get<uint32_t>("fhr", "integer");
  }
  return tabular;
}

namespace {

// Whether the columns describe a graph: one neighbours and one node-id
// column, or neither.
bool isGraph(const ColumnDataTypes& data_types) {
  uint32_t neighbors = 0;
  uint32_t node_ids = 0;
  for (const auto& [name, type] : data_types) {
    neighbors += asNeighbors(type) ? 1 : 0;
    node_ids += asNodeID(type) ? 1 : 0;
  }
  // Only the pairs 0/0 and 1/1 are accepted. One neighbours column without a node id, or two of
  // each, falls through to the throw with both counts in the message.
  if (neighbors == 0 && node_ids == 0) {
    return false;
  }
  if (neighbors == 1 && node_ids == 1) {
    return true;
  }
  throw std::invalid_argument(
      "Expected either 1 of both neighbor and node id data types (for a graph "
      "learning problem) or 0 of both (for a non-graph learning problem). "
      "Instead, found " +
      std::to_string(neighbors) + " neighbor data types and " +
      std::to_string(node_ids) + " node id data types.");
}

}  // namespace

BackendKind chooseBackend(const ColumnDataTypes& data_types,
                          const std::string& target,
                          const std::optional<uint32_t>& n_target_classes,
                          const OptionMap& options) {
  auto found = data_types.find(target);
  if (found == data_types.end()) {
    throw std::invalid_argument(
        "Target column provided was not found in data_types.");
  }
  // Runs for each target type, so an incomplete graph declaration is refused even when the target
  // alone would settle the backend.
  bool graph = isGraph(data_types);

  bool categorical = static_cast<bool>(asCategorical(found->second));
  bool numerical = static_cast<bool>(asNumerical(found->second));
  bool sequence = static_cast<bool>(asSequence(found->second));

  // Comes before the backend tests, so a sequence target in a graph dataset without a class count
  // is told about the count first. A numerical target needs none.
  if ((categorical || sequence) && !n_target_classes) {
    throw std::invalid_argument(
        "The number of target classes must be specified for categorical "
        "data.");
  }

  if (categorical && graph) {
    return BackendKind::Graph;
  }
  if (categorical) {
    bool mach = options.get<bool>("extreme_classification", "boolean", false);
    // Either option turns this on: "norvax" is consulted when "extreme_classification" is absent
    // or false, so a false there does not cancel a true here.
    if (!mach) {
      mach = options.get<bool>("norvax", "boolean", false);
    }
    if (mach) {
      return options.get<bool>("v1", "boolean", false) ? BackendKind::MachV1
                                                       : BackendKind::Mach;
    }
    return BackendKind::Classifier;
  }
  if (numerical && !graph) {
    return BackendKind::Regression;
  }
  if (sequence && !graph) {
    return BackendKind::Recurrent;
  }

  // Left over are numerical and sequence targets combined with graph columns, and targets of some
  // other type. A numerical target in a graph ends as "numerical target with a graph dataset."
  std::string description = numerical ? "numerical target"
                            : sequence
                                ? "sequential target"
                                : "non numeric/categorical/sequential target";
  throw std::invalid_argument("Unsupported OVEX configuration: " + description +
                              (graph ? " with a graph dataset" : "") + ".");
}

void checkSvmFileFormat(const std::string& file_format) {
  if (text::lowerAscii(file_format) != "svm") {
    throw std::invalid_argument("File format " + file_format +
                                " is not supported.");
  }
}

}  // namespace velmora::automl::ovex
