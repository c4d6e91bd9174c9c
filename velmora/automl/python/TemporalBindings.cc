/*
 * Adds the Python submodule "temporal" to the module it is given: one class for a tracking config
 * and two factory functions that create it. The long strings are the help texts of the factories,
 * which pybind11 shows below the signature it generates from the C++ types and the py::arg names.
 * Creation goes straight from each Python function to the TemporalConfig function of the same
 * name, with no checks added in between.
 */
#include <velmora/automl/TemporalRelationships.h>
#include <velmora/automl/python/OVEXBindings.h>

#include <pybind11/pybind11.h>

#include <memory>

namespace py = pybind11;

namespace velmora::python {

namespace {

using automl::TemporalConfig;

// The constant of the same name in TypesBindings.cc is a separate string, since both sit in
// unnamed namespaces. A raw literal without a delimiter ends at the first closing parenthesis
// followed by a double quote, so the text must not contain that pair.
const char* const kCategoricalDoc = R"(
Temporal categorical config. Use this object to configure how a 
categorical column is tracked over time. 

Parameters
----------
column_name : str
    The name of the tracked column.
track_last_n : int
    Number of last categorical values to track per tracking id.
column_known_during_inference : bool, default False
    Whether the value of the tracked column is known during inference.
use_metadata : bool, default False
    Whether to use the metadata of the N tracked items, if metadata is
    provided in the corresponding categorical column type object. Ignored
    if no metadata is provided.

Returns
-------
TemporalConfig
    The tracking to give under a key of temporal_tracking_relationships.

Examples
--------
>>> model = tovel.Ovexor(
...     data_types={
...         "product_id": tovel.types.categorical(),
...         "timestamp": tovel.types.date(),
...         "ad_spend_level": tovel.types.categorical(),
...         "sales_performance": tovel.types.categorical(),
...     },
...     temporal_tracking_relationships={
...         "product_id": [
...             tovel.temporal.categorical(column_name="ad_spend_level", track_last_n=5, column_known_during_inference=True),
...             tovel.temporal.categorical(column_name="ad_spend_level", track_last_n=25, column_known_during_inference=True),
...             tovel.temporal.categorical(column_name="sales_performance", track_last_n=5),
...         ]
...     },
...     target="sales_performance",
...     n_target_classes=5,
... )

Notes
-----
- Temporal categorical features are tracked as a set; if we track the last 5 ad spend levels,
  we capture what the last 5 ad spend levels are, but we do not capture their order.
- The same column can be tracked more than once, allowing us to capture both short and
  long term trends.
)";

// history_length counts steps of the model's time granularity, not rows: in the weekly example, 5
// stands for five weeks.
const char* const kNumericalDoc = R"(
Temporal numerical config. Use this object to configure how a 
numerical column is tracked over time. 

Parameters
----------
column_name : str
    The name of the tracked column.
history_length : int
    Amount of time to look back, in units of the time granularity passed
    to the Ovexor constructor.
column_known_during_inference : bool, default False
    Whether the value of the tracked column is known during inference.

Returns
-------
TemporalConfig
    The tracking to give under a key of temporal_tracking_relationships.

Examples
--------
>>> model = tovel.Ovexor(
...     data_types={
...         "product_id": tovel.types.categorical(),
...         "timestamp": tovel.types.date(),
...         "ad_spend": tovel.types.numerical(range=(0, 10000)),
...         "sales": tovel.types.numerical(range=(0, 400)),
...     },
...     temporal_tracking_relationships={
...         "product_id": [
...             tovel.temporal.numerical(column_name="ad_spend", history_length=5, column_known_during_inference=True),
...             tovel.temporal.numerical(column_name="ad_spend", history_length=10, column_known_during_inference=True),
...             tovel.temporal.numerical(column_name="sales", history_length=5),
...         ]
...     },
...     target="sales",
...     time_granularity="weekly",
... )

Notes
-----
- The same column can be tracked more than once, allowing us to capture both short and
  long term trends.
- Every Ovexor model refuses numerical tracking today: building the example above
  raises ValueError "Only categorical temporal tracking is supported.". Track
  categorical columns with tovel.temporal.categorical instead.
)";

}  // namespace

void createTemporalSubmodule(py::module_& tovel) {
  auto temporal = tovel.def_submodule("temporal");

  // No constructor is bound, so calling the class from Python raises TypeError and configs come
  // from the functions below. Registering it before them lets pybind11 print its Python name in
  // their signatures instead of a C++ one.
  py::class_<TemporalConfig, std::unique_ptr<TemporalConfig>>(
      temporal, "TemporalConfig", "Base class for temporal feature configs.");

  // pybind11 needs one py::arg per C++ parameter, in the C++ order. The names become Python
  // keywords, so renaming one breaks callers that use it, and swapping the two bools would still
  // compile.
  temporal.def("categorical", &TemporalConfig::categorical,
         py::arg("column_name"), py::arg("track_last_n"),
         py::arg("column_known_during_inference") = false,
         py::arg("use_metadata") = false, kCategoricalDoc);

  // There is no use_metadata here, so passing it raises TypeError.
  temporal.def("numerical", &TemporalConfig::numerical,
         py::arg("column_name"), py::arg("history_length"),
         py::arg("column_known_during_inference") = false,
         kNumericalDoc);
}

// Registers nothing; the void cast keeps the unused parameter from causing a compiler warning.
void emptyBindingHook(py::module_& module) { (void)module; }

}  // namespace velmora::python
