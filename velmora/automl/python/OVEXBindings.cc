/*
 * Registers the record types first, then creates the Ovexor class once and passes that one handle
 * through each binder, which adds its methods.
 */
#include <velmora/automl/python/OVEXBindings.h>

#include <velmora/automl/python/OVEXBinders.h>
#include <velmora/automl/python/OVEXDocs.h>

namespace velmora::python {

void createOVEXBindings(pybind11::module_& tovel) {
  defineOVEXRecords(tovel);

  OVEXClass ovex(tovel, "Ovexor", docs::kOvexor);
  defineOVEXConstructors(ovex);
  defineOVEXTrainingMethods(ovex);
  defineOVEXMachMethods(ovex);
  defineOVEXQueryMethods(ovex);
  defineOVEXSavingMethods(ovex);
}

}  // namespace velmora::python
