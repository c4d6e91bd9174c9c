#pragma once

// The binders that createOVEXBindings runs, in this order: Ovexor's methods
// appear on the class in the order they are bound.

#include <velmora/automl/DataTypes.h>
#include <velmora/automl/python/OVEX.h>
#include <velmora/core/python/CallbackBindings.h>
#include <velmora/core/python/EngineTypes.h>

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

namespace velmora::python {

using OVEXClass =
    pybind11::class_<automl::ovex::OVEX, std::shared_ptr<automl::ovex::OVEX>>;

// Refuses an empty column type with TypeError: the second conversion pass
// lets None through as one, and every featurizer would read through it.
void checkColumnTypes(const automl::ColumnDataTypes& data_types);

// The variable_length argument of the cold starts: a default configuration,
// named in help rather than shown as an object. Each call gets its own copy;
// None turns the variable-length cold start off.
pybind11::arg_v variableLengthArg();

// Validation, TrainOptions and TextDatasetConfig.
void defineOVEXRecords(pybind11::module_& tovel);

// The four constructor forms.
void defineOVEXConstructors(OVEXClass& ovex);

// train to clear_graph.
void defineOVEXTrainingMethods(OVEXClass& ovex);

// The MACH index, association and feedback methods, set_decode_params to
// set_mach_sampling_threshold.
void defineOVEXMachMethods(OVEXClass& ovex);

// explain to verify_can_distribute.
void defineOVEXQueryMethods(OVEXClass& ovex);

// save to save_cpp_classifier, pickling among them.
void defineOVEXSavingMethods(OVEXClass& ovex);

}  // namespace velmora::python
