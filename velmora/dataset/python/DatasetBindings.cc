/*
 * Makes the three submodules and hands them to the binders in one struct. Its handles start out
 * empty, so all three are filled before the first binder runs, and dataset before blocks, its
 * child.
 */
#include <velmora/dataset/python/DatasetBindings.h>

#include <velmora/dataset/python/DatasetBinders.h>

namespace velmora::python {

void createDatasetSubmodule(pybind11::module_& module) {
  DatasetModules modules;
  modules.internal = module.def_submodule("dataset_internal");
  modules.dataset = module.def_submodule("dataset");
  modules.blocks = modules.dataset.def_submodule("blocks");

  defineDatasetBaseTypes(modules);
  defineTextBindings(modules);
  defineContainerTypes(modules);
  defineSourceBindings(modules);
  defineContainerBindings(modules);
  defineComparisonBindings(modules);
}

}  // namespace velmora::python
