#include <velmora/automl/python/OVEXBindings.h>

#include <velmora/automl/python/OVEXBinders.h>

namespace velmora::python {

void createOVEXBindings(pybind11::module_& tovel) {
  defineOVEXRecords(tovel);

  OVEXClass ovex(tovel, "Ovexor");
  defineOVEXConstructors(ovex);
  defineOVEXTrainingMethods(ovex);
  // The MACH index, association and feedback methods come here, between
  // clear_graph and explain.
  defineOVEXQueryMethods(ovex);
  defineOVEXSavingMethods(ovex);
}

}  // namespace velmora::python
