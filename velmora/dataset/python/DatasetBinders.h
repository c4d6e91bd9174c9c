#pragma once

// The binders that createDatasetSubmodule runs, in this order; each needs the
// Python classes of the ones before it (bases, default argument values, and
// the Python names that help texts give argument and result types).

#include <pybind11/pybind11.h>

namespace velmora::python {

struct DatasetModules {
  pybind11::module_ dataset;
  pybind11::module_ blocks;
  pybind11::module_ internal;
};

// TovelVector, Explanation, MachIndex, and the bases Block and TextTokenizer.
void defineDatasetBaseTypes(const DatasetModules& modules);

// Tokenizers, encoders and the blocks.
void defineTextBindings(const DatasetModules& modules);

// Batches and datasets.
void defineContainerTypes(const DatasetModules& modules);

// The data sources, ShuffleConfig and DatasetLoader.
void defineSourceBindings(const DatasetModules& modules);

// Vector makers, the file loaders and from_numpy.
void defineContainerBindings(const DatasetModules& modules);

// The dataset comparison functions and the rankers.
void defineComparisonBindings(const DatasetModules& modules);

}  // namespace velmora::python
