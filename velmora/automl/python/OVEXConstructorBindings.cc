#include <velmora/automl/DataTypes.h>
#include <velmora/automl/TemporalRelationships.h>
#include <velmora/automl/python/OVEXBinders.h>
#include <velmora/automl/python/OptionMapConversion.h>
#include <velmora/core/python/IgnoredArguments.h>
#include <velmora/utils/NamedBadAlloc.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using automl::ColumnDataTypes;
using automl::UserTemporalRelationships;
using automl::ovex::createOptionMap;
using automl::ovex::OVEX;

// Options that building the model never asked the map for.
void warnUnreadOptions(const py::dict& options,
                       const automl::ovex::OptionMap& map) {
  warnIgnoredOptions(
      options, [&](const std::string& name) { return map.wasRead(name); },
      "Ovexor");
}

// The sizes a constructor was given, as a message on running out of memory
// names them: the integer arguments given, then every integer option in name
// order.
std::string sizesGiven(
    const std::vector<std::pair<std::string, std::optional<uint32_t>>>& args,
    const automl::ovex::OptionMap& options) {
  std::vector<std::pair<std::string, uint64_t>> sizes;
  for (const auto& [name, value] : args) {
    if (value) {
      sizes.emplace_back(name, *value);
    }
  }
  std::vector<std::pair<std::string, uint64_t>> option_sizes;
  for (const auto& [name, value] : options.values()) {
    if (const auto* number = std::get_if<uint32_t>(&value)) {
      option_sizes.emplace_back("options['" + name + "']", *number);
    }
  }
  std::sort(option_sizes.begin(), option_sizes.end());
  sizes.insert(sizes.end(), option_sizes.begin(), option_sizes.end());
  return sizesText("a model", sizes) + " (one of these is too large)";
}

std::shared_ptr<OVEX> makeOVEX(
    ColumnDataTypes data_types,
    UserTemporalRelationships temporal_tracking_relationships,
    std::string target, std::optional<uint32_t> n_target_classes,
    bool integer_target, std::string time_granularity, uint32_t lookahead,
    char delimiter, const std::optional<std::string>& model_config,
    const py::dict& options) {
  checkColumnTypes(data_types);
  auto option_map = createOptionMap(options);
  auto model = withMemoryFor(
      [&] {
        return sizesGiven({{"n_target_classes", n_target_classes}}, option_map);
      },
      [&] {
        return std::make_shared<OVEX>(
            std::move(data_types), std::move(temporal_tracking_relationships),
            std::move(target), n_target_classes, integer_target,
            std::move(time_granularity), lookahead, delimiter, model_config,
            option_map);
      });
  warnUnreadOptions(options, option_map);
  return model;
}

std::shared_ptr<OVEX> queryReformulationOVEX(
    std::optional<std::string> source_column, std::string target_column,
    std::string dataset_size, bool use_spell_checker, char delimiter,
    const std::optional<std::string>& model_config, const py::dict& options) {
  auto option_map = createOptionMap(options);
  auto model =
      withMemoryFor([&] { return sizesGiven({}, option_map); },
                    [&] {
                      return std::make_shared<OVEX>(
                          std::move(source_column), std::move(target_column),
                          std::move(dataset_size), use_spell_checker, delimiter,
                          model_config, option_map);
                    });
  warnUnreadOptions(options, option_map);
  return model;
}

std::shared_ptr<OVEX> makeQueryReformulationOVEX(
    std::string source_column, std::string target_column,
    std::string dataset_size, bool use_spell_checker, char delimiter,
    const std::optional<std::string>& model_config, const py::dict& options) {
  return queryReformulationOVEX(std::move(source_column),
                                std::move(target_column),
                                std::move(dataset_size), use_spell_checker,
                                delimiter, model_config, options);
}

std::shared_ptr<OVEX> makeQueryReformulationOVEX(
    std::string target_column, std::string dataset_size, bool use_spell_checker,
    char delimiter, const std::optional<std::string>& model_config,
    const py::dict& options) {
  return queryReformulationOVEX(std::nullopt, std::move(target_column),
                                std::move(dataset_size), use_spell_checker,
                                delimiter, model_config, options);
}

std::shared_ptr<OVEX> makeSvmOVEX(
    const std::string& file_format, uint32_t n_target_classes,
    uint32_t input_dim, const std::optional<std::string>& model_config,
    const py::dict& options) {
  auto option_map = createOptionMap(options);
  auto model = withMemoryFor(
      [&] {
        return sizesGiven(
            {{"n_target_classes", n_target_classes}, {"input_dim", input_dim}},
            option_map);
      },
      [&] {
        return std::make_shared<OVEX>(file_format, n_target_classes, input_dim,
                                      model_config, option_map);
      });
  warnUnreadOptions(options, option_map);
  return model;
}

const char* const kDataTypesDoc = R"(
Ovexor (OVEX) Constructor.

Args:
    data_types (Dict[str, tovel.types.ColumnType]): Maps column names to
        column types: tovel.types.categorical, tovel.types.numerical,
        tovel.types.text or tovel.types.date. It need not name every column
        of the data. When temporal_tracking_relationships is not empty there
        must be exactly one date column, holding dates as YYYY-MM-DD.
    temporal_tracking_relationships (Dict[str, List[str or TemporalConfig]]):
        Maps a key column to the columns tracked over time for each key,
        given as names of categorical columns (tracking is then tuned
        automatically) or as tovel.temporal.categorical configurations.
        Only categorical columns can be tracked: a numerical column, by name
        or as tovel.temporal.numerical, is refused with "Only categorical
        temporal tracking is supported.". Defaults to no tracking.
    target (str): The column to predict. Give it by keyword.
    n_target_classes (Optional[int]): The number of target classes; needed
        for a categorical or sequence target.
    integer_target (bool): Whether the classes are the integers 0 to
        n_target_classes - 1. Defaults to False: classes are names.
    time_granularity (str): One of "daily"/"d", "weekly"/"w", "biweekly"/"b"
        or "monthly"/"m": the interval of the temporal trackers. Defaults to
        "daily".
    lookahead (int): How many intervals ahead to predict. Defaults to 0.
    delimiter (str): The single column separator of the CSV data. Defaults
        to ",".
    model_config (Optional[str]): A configuration file whose model replaces
        the tuned one.
    options (Dict[str, bool, int, float, str or List[int]]): Further
        settings, for example {"embedding_dimension": 64, "input_dim": 10000}
        for a small model (the defaults, 512 and 100000, suit millions of
        rows). An option this model does not read is ignored with a
        UserWarning.

Examples:
    >>> # Sales performance two weeks ahead, from what each product saw.
    >>> model = tovel.Ovexor(
    ...     data_types={
    ...         "product_id": tovel.types.categorical(),
    ...         "timestamp": tovel.types.date(),
    ...         "ad_spend_level": tovel.types.categorical(),
    ...         "sales_performance": tovel.types.categorical(),
    ...     },
    ...     temporal_tracking_relationships={
    ...         "product_id": [
    ...             tovel.temporal.categorical(column_name="ad_spend_level", track_last_n=8),
    ...             tovel.temporal.categorical(column_name="sales_performance", track_last_n=4),
    ...         ]
    ...     },
    ...     target="sales_performance",
    ...     n_target_classes=5,
    ...     time_granularity="weekly",
    ...     lookahead=2,
    ... )
    >>> # Movie recommendations from what each user watched.
    >>> model = tovel.Ovexor(
    ...     data_types={
    ...         "user_id": tovel.types.categorical(),
    ...         "timestamp": tovel.types.date(),
    ...         "movie_title": tovel.types.categorical(),
    ...         "hours_watched": tovel.types.numerical(range=(0, 25)),
    ...     },
    ...     temporal_tracking_relationships={
    ...         "user_id": [
    ...             "movie_title",
    ...             tovel.temporal.categorical(column_name="movie_title", track_last_n=20),
    ...         ]
    ...     },
    ...     target="movie_title",
    ...     n_target_classes=500,
    ... )

Notes:
    - See the documentation of tovel.types.ColumnType and
      tovel.temporal.TemporalConfig.
)";

const char* const kQueryReformulationDoc = R"(
Ovexor (OVEX) Constructor for query reformulation.

Args:
    source_column (Optional[str]): The column of source (possibly incorrect)
        queries. With it the model trains both supervised, from
        (incorrect query, correct query) pairs, and unsupervised, from
        correct queries alone; without it, only unsupervised.
    target_column (str): The column of target (correct) queries the model
        learns to predict.
    dataset_size (str): One of "small", "medium" or "large"; decides which
        model is built.
    use_spell_checker (bool): Whether each query is first expanded into
        spelling-corrected candidates by a spelling dictionary learned from
        the target column. Defaults to False.
    delimiter (str): The column separator of the CSV data. Defaults to ",".
    model_config (Optional[str]): A configuration file whose settings
        replace the chosen ones.
    options (Dict): Further model-builder settings; one this model does
        not read is ignored with a UserWarning.

Example:
    >>> model = tovel.Ovexor(
    ...     source_column="incorrect_query",
    ...     target_column="correct_query",
    ...     dataset_size="medium",
    ... )
)";

}  // namespace

void checkColumnTypes(const ColumnDataTypes& data_types) {
  for (const auto& [name, type] : data_types) {
    if (!type) {
      throw py::type_error("The type of column '" + name +
                           "' in data_types is None; expected a column type "
                           "from tovel.types.");
    }
  }
}

void defineOVEXConstructors(OVEXClass& ovex) {
  ovex.def(py::init(&makeOVEX), py::arg("data_types"),
           py::arg("temporal_tracking_relationships") = py::dict(),
           py::arg("target"), py::arg("n_target_classes") = py::none(),
           py::arg("integer_target") = false,
           py::arg("time_granularity") = "daily", py::arg("lookahead") = 0,
           py::arg("delimiter") = ',', py::arg("model_config") = py::none(),
           py::arg("options") = py::dict(), kDataTypesDoc);

  ovex.def(
      py::init(
          py::overload_cast<std::string, std::string, std::string, bool, char,
                            const std::optional<std::string>&, const py::dict&>(
              &makeQueryReformulationOVEX)),
      py::arg("source_column"), py::arg("target_column"),
      py::arg("dataset_size"), py::arg("use_spell_checker") = false,
      py::arg("delimiter") = ',', py::arg("model_config") = py::none(),
      py::arg("options") = py::dict(), kQueryReformulationDoc);

  ovex.def(
      py::init(
          py::overload_cast<std::string, std::string, bool, char,
                            const std::optional<std::string>&, const py::dict&>(
              &makeQueryReformulationOVEX)),
      py::arg("target_column"), py::arg("dataset_size"),
      py::arg("use_spell_checker") = false, py::arg("delimiter") = ',',
      py::arg("model_config") = py::none(), py::arg("options") = py::dict(),
      kQueryReformulationDoc);

  ovex.def(py::init(&makeSvmOVEX), py::arg("file_format"),
           py::arg("n_target_classes"), py::arg("input_dim"),
           py::arg("model_config") = py::none(),
           py::arg("options") = py::dict());
}

}  // namespace velmora::python
