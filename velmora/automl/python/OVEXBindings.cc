#include <velmora/automl/python/OVEXBindings.h>

#include <velmora/automl/python/OVEXBinders.h>

namespace velmora::python {

void createOVEXBindings(pybind11::module_& tovel) {
  defineOVEXRecords(tovel);

  OVEXClass ovex(tovel, "Ovexor");
  defineOVEXConstructors(ovex);
  defineOVEXTrainingMethods(ovex);
  defineOVEXMachMethods(ovex);
  defineOVEXQueryMethods(ovex);
  defineOVEXSavingMethods(ovex);
}

}  // namespace velmora::python
