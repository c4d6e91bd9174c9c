/*
 * Registers the Python constructors of the model class and turns their arguments into OVEX
 * objects. Each factory converts the options dictionary to an option map, builds the model inside
 * withMemoryFor so that running out of memory can be reported with the sizes given, then warns of
 * options the build left unread. That order matters, because the map learns which names were read
 * while the model is being built. The query-reformulation factories share one helper, and pybind11
 * chooses among the registered forms by the arguments of the call.
 */
#include <velmora/automl/DataTypes.h>
#include <velmora/automl/TemporalRelationships.h>
#include <velmora/automl/python/OVEXBinders.h>
#include <velmora/automl/python/OVEXDocs.h>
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
  // The names come from the caller's dictionary and the answer from the map, so this is useful
  // after the model constructor has run. Called earlier, it would report options that the build
  // goes on to read.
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
    // An argument left at None has no size to name, so it is passed over.
    if (value) {
      sizes.emplace_back(name, *value);
    }
  }
  std::vector<std::pair<std::string, uint64_t>> option_sizes;
  for (const auto& [name, value] : options.values()) {
    // An option held as another alternative of the variant, such as a string or a list, makes
    // get_if return null and is left out.
    if (const auto* number = std::get_if<uint32_t>(&value)) {
      option_sizes.emplace_back("options['" + name + "']", *number);
    }
  }
  // Pairs compare by name first, so the message does not depend on the map's iteration order. With
  // n_target_classes 500 and the options input_dim 100000 and embedding_dimension 512, the names
  // come out as n_target_classes, options['embedding_dimension'], options['input_dim'].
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
  // Must come before data_types is moved into the model below; a None type then surfaces as a
  // TypeError naming its column instead of reaching the build as a null pointer.
  checkColumnTypes(data_types);
  auto option_map = createOptionMap(options);
  // The first callable names the sizes and the second builds. n_target_classes and option_map are
  // handed over without std::move, so the first can still read them after a failed build, and the
  // warning below can ask the same map what was read.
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
  // This form has no integer arguments, so the message draws on integer options alone; a list such
  // as n_grams is not among them.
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

// Leaving out the source column selects this overload, and the empty optional tells the model to
// expect correct queries alone.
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
  // Both integers are required in this form, so both are named in the message, ahead of any
  // integer option.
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

}  // namespace

// pybind11 turns a None value in the dictionary into a null pointer without complaint, so the
// check has to be made by hand. It stops at the first null type it meets; an empty map passes.
void checkColumnTypes(const ColumnDataTypes& data_types) {
  for (const auto& [name, type] : data_types) {
    if (!type) {
      throw py::type_error("The type of column '" + name +
                           "' in data_types is None; expected a column type "
                           "from tovel.types.");
    }
  }
}

// pybind11 tries the forms in the order they are registered and takes the first whose arguments
// convert. Default values become Python objects once, at registration, and later calls share them,
// so the factories must only read the options dictionary. In the first form target has no default
// although it follows an argument that has one, so a caller who omits the relationships must pass
// it by keyword.
void defineOVEXConstructors(OVEXClass& ovex) {
  ovex.def(py::init(&makeOVEX), py::arg("data_types"),
           py::arg("temporal_tracking_relationships") = py::dict(),
           py::arg("target"), py::arg("n_target_classes") = py::none(),
           py::arg("integer_target") = false,
           py::arg("time_granularity") = "daily", py::arg("lookahead") = 0,
           py::arg("delimiter") = ',', py::arg("model_config") = py::none(),
           py::arg("options") = py::dict(), docs::kOvexorDataTypes);

  // The cast spells out the parameter list because two functions share this name and
  // &makeQueryReformulationOVEX alone would be ambiguous. Three leading strings match here:
  // ("wrong", "right", "small") fills source, target and size.
  ovex.def(
      py::init(
          py::overload_cast<std::string, std::string, std::string, bool, char,
                            const std::optional<std::string>&, const py::dict&>(
              &makeQueryReformulationOVEX)),
      py::arg("source_column"), py::arg("target_column"),
      py::arg("dataset_size"), py::arg("use_spell_checker") = false,
      py::arg("delimiter") = ',', py::arg("model_config") = py::none(),
      py::arg("options") = py::dict(), docs::kOvexorQueryReformulation);

  // Two strings, as in ("right", "small"), cannot fill the three required arguments of the form
  // above and so arrive here.
  ovex.def(
      py::init(
          py::overload_cast<std::string, std::string, bool, char,
                            const std::optional<std::string>&, const py::dict&>(
              &makeQueryReformulationOVEX)),
      py::arg("target_column"), py::arg("dataset_size"),
      py::arg("use_spell_checker") = false, py::arg("delimiter") = ',',
      py::arg("model_config") = py::none(), py::arg("options") = py::dict(),
      docs::kOvexorQueryReformulation);

  // A positional call such as ("svm", 10, 100000) gets past the query forms because an integer
  // does not convert to a string.
  ovex.def(py::init(&makeSvmOVEX), py::arg("file_format"),
           py::arg("n_target_classes"), py::arg("input_dim"),
           py::arg("model_config") = py::none(),
           py::arg("options") = py::dict(), docs::kOvexorSvm);
}

}  // namespace velmora::python
