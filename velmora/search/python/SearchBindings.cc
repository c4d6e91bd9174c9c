/*
 * Creates the search submodule, then hands it to each define function to fill in turn.
 */
#include <velmora/search/python/SearchBindings.h>

#include <pybind11/pybind11.h>

namespace velmora::python {

void createSearchSubmodule(pybind11::module_& module) {
  auto search = module.def_submodule("search");
  defineDocRetrieval(search);
  defineBeamSearch(search);
  defineInvertedIndex(search);
}

}  // namespace velmora::python
