/*
 * Exposes the table transformations to Python as classes over one common base, so a pipeline, a
 * cast and an augmentation are called and serialized in the same way. A call brings a column map
 * and, if wanted, a state; small lambdas adapt the arguments and pass them to the C++ objects,
 * which Python holds by shared_ptr. Settings objects are bound as classes of their own, with
 * pickling. The base is registered before the steps that derive from it.
 */
#include <velmora/data/python/TransformationBindings.h>

#include <velmora/core/python/PickleHelper.h>
#include <velmora/data/ColumnMap.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/SpladeAugmentation.h>
#include <velmora/data/transformations/State.h>
#include <velmora/data/transformations/StringCast.h>
#include <velmora/data/transformations/Transformation.h>
#include <velmora/data/transformations/VariableLengthColdStart.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using data::ColumnMap;
using data::State;
using data::Transformation;
using data::TransformationPtr;

// Naming Transformation as the base lets Python pass any step where a TransformationPtr is
// expected and gives the step the base's calls and byte form. The shared_ptr holder has to match
// the base's holder, which pybind11 checks at registration.
template <typename T>
using Step = py::class_<T, Transformation, std::shared_ptr<T>>;

// How the casts read numbers, said once for the two of each kind.
const std::string kIdsRead = R"(
Each id is a whole number from 0 to 4294967295 (below dim where one is set),
with white space around it allowed. A plus sign and a fraction of zeros are
taken, as dataframe tools write whole numbers: '+1', '5.0' and '5.00' read
as 1 and 5. A minus sign, a fraction ('5.5', refused as not a whole number),
an exponent and other text are refused.
)";

const std::string kDecimalsRead = R"(
Each value is one decimal number, with white space around it allowed. A
value too small for a 32-bit float ('1e-40', '3.2e-58') reads as the nearest
float, a subnormal or 0. NaN, in any spelling, is a missing value and reads
as 0, as an empty cell does. Infinity, a value outside the range of a 32-bit
float ('1e40') and other text are refused.
)";

// These texts are built during static initialization, which runs from top to bottom within one
// source file, so the two shared paragraphs must stay above the strings that append them.
const std::string kToTokensDoc =
    "Reads a column of text as ids, labels or tokens, one per row.\n" +
    kIdsRead;
const std::string kToTokenArraysDoc =
    "Reads a column of text as arrays of ids, labels or tokens, split at the\n"
    "delimiter.\n" +
    kIdsRead;
const std::string kToDecimalsDoc =
    "Reads a column of text as decimal numbers, one per row.\n" +
    kDecimalsRead;
const std::string kToDecimalArraysDoc =
    "Reads a column of text as arrays of decimal numbers, split at the\n"
    "delimiter.\n" +
    kDecimalsRead;

// A pipeline never holds an empty step: None is refused before anything is
// built, as pybind11 would let it through as an empty pointer.
std::vector<TransformationPtr> presentSteps(
    std::vector<TransformationPtr> transformations) {
  // The stl conversion turns a None inside a Python list into a null pointer, which would
  // otherwise fail only when the pipeline reached that step. For [a, None, b] the loop throws a
  // TypeError at the second entry and no pipeline is made.
  for (const auto& transformation : transformations) {
    if (!transformation) {
      throw py::type_error("A Pipeline cannot hold None.");
    }
  }
  return transformations;
}

void defineStateAndBase(py::module_& transformations) {
  // A state can be made empty or around a MACH index; pybind11 picks the constructor by whether
  // the argument is given.
  py::class_<State, std::shared_ptr<State>>(transformations, "State")
      .def(py::init<>())
      .def(py::init([](State::MachIndexPtr mach_index) {
             return std::make_shared<State>(std::move(mach_index));
           }),
           py::arg("mach_index"));

  // Calls work on a copy of the caller's table: same columns, its own map,
  // so outputs appear only in the result.
  py::class_<Transformation, TransformationPtr>(transformations,
                                                "Transformation")
      .def(
          "__call__",
          [](const Transformation& self, const ColumnMap& columns) {
            // Leaving out the state selects this stateless call. The overload below takes the
            // state by reference, so what a step records there lasts into the next call with the
            // same object. None as the state matches neither overload and raises a TypeError.
            return self.applyStateless(columns);
          },
          py::arg("columns"))
      .def(
          "__call__",
          [](const Transformation& self, const ColumnMap& columns,
             State& state) { return self.apply(columns, state); },
          py::arg("columns"), py::arg("state"))
      .def("serialize",
           [](const Transformation& self) { return py::bytes(self.serialize()); })
      .def_static(
          "deserialize",
          [](const std::string& binary) {
            // The byte form is raw binary and need not be valid UTF-8, which is why serialize
            // wraps it in py::bytes; a plain std::string would be decoded to a Python str and
            // could fail. On the way back pybind11 copies a bytes argument into the std::string
            // without decoding it.
            return Transformation::deserialize(binary);
          },
          py::arg("binary"));
}

void definePipelineAndCasts(py::module_& transformations) {
  using data::CastToArray;
  using data::CastToValue;
  using data::Pipeline;

  // Without arguments this gives a pipeline of no steps, to be grown with then. There none(false)
  // does for a single step what presentSteps does for a list.
  Step<Pipeline>(transformations, "Pipeline")
      .def(py::init([](std::vector<TransformationPtr> steps) {
             return Pipeline::make(presentSteps(std::move(steps)));
           }),
           py::arg("transformations") = std::vector<TransformationPtr>{})
      .def("then", &Pipeline::then, py::arg("transformation").none(false));

  Step<CastToValue<uint32_t>>(transformations, "ToTokens",
      kToTokensDoc.c_str())
      .def(py::init([](std::string input_column, std::string output_column,
                       std::optional<uint32_t> dim) {
             // Taking dim as a 32-bit number makes pybind11 refuse a negative value or 4294967296
             // with a TypeError before the cast is built. It is then widened to the size_t the
             // constructor expects, and None stays an empty optional, meaning no dimension is set.
             std::optional<size_t> wide;
             if (dim) {
               wide = *dim;
             }
             return std::make_shared<CastToValue<uint32_t>>(
                 std::move(input_column), std::move(output_column), wide);
           }),
           py::arg("input_column"), py::arg("output_column"),
           py::arg("dim") = py::none());

  // The delimiter is a char, so pybind11 accepts a Python string of one character and raises an
  // error for an empty or longer one.
  Step<CastToArray<uint32_t>>(transformations, "ToTokenArrays",
      kToTokenArraysDoc.c_str())
      .def(py::init([](std::string input_column, std::string output_column,
                       char delimiter, std::optional<uint32_t> dim) {
             std::optional<size_t> wide;
             if (dim) {
               wide = *dim;
             }
             return std::make_shared<CastToArray<uint32_t>>(
                 std::move(input_column), std::move(output_column), delimiter,
                 wide);
           }),
           py::arg("input_column"), py::arg("output_column"),
           py::arg("delimiter"), py::arg("dim") = py::none());

  Step<CastToValue<float>>(transformations, "ToDecimals",
      kToDecimalsDoc.c_str())
      .def(py::init<std::string, std::string>(), py::arg("input_column"),
           py::arg("output_column"));

  // Here dim goes to the constructor as an optional size_t directly; it is not held to 32 bits as
  // the dim of the id casts is.
  Step<CastToArray<float>>(transformations, "ToDecimalArrays",
      kToDecimalArraysDoc.c_str())
      .def(py::init<std::string, std::string, char, std::optional<size_t>>(),
           py::arg("input_column"), py::arg("output_column"),
           py::arg("delimiter"), py::arg("dim") = py::none());

  // The default format describes a date without a time of day, such as 2023-05-17. The output
  // values are int64_t, the type CategoricalTemporal reads from its timestamp column.
  Step<CastToValue<int64_t>>(transformations, "ToTimestamps")
      .def(py::init<std::string, std::string, std::string>(),
           py::arg("input_column"), py::arg("output_column"),
           py::arg("format") = "%Y-%m-%d");
}

void defineAugmentationSettings(py::module_& transformations) {
  using data::SpladeAugmentation;
  using data::SpladeConfig;
  using data::VariableLengthConfig;

  // The class object is kept in a variable because definePickling adds to it after the constructor
  // is bound. Python code can construct this config with its default values only, as the
  // constructor takes no arguments.
  py::class_<VariableLengthConfig, std::shared_ptr<VariableLengthConfig>>
      variable_length(transformations, "VariableLengthConfig");
  variable_length.def(
      py::init([] { return std::make_shared<VariableLengthConfig>(); }));
  definePickling(variable_length);

  py::class_<SpladeConfig, std::shared_ptr<SpladeConfig>> splade(
      transformations, "SpladeConfig");
  // Names are tied to constructor parameters by position alone. Swapping filter_tokens and
  // lowercase, both bool, would still compile and would quietly exchange the two settings.
  splade.def(py::init<const std::string&, const std::string&,
                    std::optional<uint64_t>, std::optional<float>, bool,
                    uint64_t, bool, std::optional<uint32_t>>(),
           py::arg("model_checkpoint"), py::arg("tokenizer_vocab"),
           py::arg("n_augmented_tokens") = 100,
           py::arg("augmentation_frac") = py::none(),
           py::arg("filter_tokens") = true, py::arg("batch_size") = 4096,
           py::arg("lowercase") = true, py::arg("strong_sample_override") = 7);
  definePickling(splade);

  // The two constructors cannot be confused: the first takes exactly three arguments, and the
  // second needs at least four, as it takes a loaded model and tokenizer in place of a config.
  // Refusing None here keeps a null model or tokenizer from reaching the C++ constructor.
  Step<SpladeAugmentation>(transformations, "SpladeAugmentation")
      .def(py::init<std::string, std::string, const SpladeConfig&>(),
           py::arg("input_column"), py::arg("output_column"),
           py::arg("config").none(false))
      .def(py::init<std::string, std::string, tovel::ModelPtr,
                    data::WordpieceTokenizerPtr, std::optional<uint64_t>,
                    std::optional<float>, bool, uint64_t>(),
           py::arg("input_column"), py::arg("output_column"),
           py::arg("model").none(false), py::arg("tokenizer").none(false),
           py::arg("n_augmented_tokens") = 100,
           py::arg("augmentation_frac") = py::none(),
           py::arg("filter_tokens") = true, py::arg("batch_size") = 4096);
}

}  // namespace

void createTransformationsSubmodule(py::module_& data) {
  auto transformations = data.def_submodule("transformations");
  // This has to run first: pybind11 throws while the module is being imported if a class names a
  // base that is not registered yet, and the steps in the next two calls derive from
  // Transformation.
  defineStateAndBase(transformations);
  definePipelineAndCasts(transformations);
  defineAugmentationSettings(transformations);
}

}  // namespace velmora::python
