/*
 * Registers engine classes at most once per C++ type, whichever binder asks first, by looking the
 * type up in pybind11's registry before defining it.
 */
#include <velmora/core/python/EngineTypes.h>

#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/TovelVector.h>
#include <velmora/core/sampling/SamplingConfig.h>
#include <velmora/hashtable/SampledHashTable.h>

namespace velmora::python {

void installClasses(pybind11::module_& scope,
                    const std::vector<ClassEntry>& entries) {
  for (const auto& entry : entries) {
    auto* info = pybind11::detail::get_type_info(entry.type);
    if (info == nullptr) {
      entry.define(scope, entry.name);
    } else {
      // The existing class object is bound under this entry's name, so both modules share one
      // Python type. The handle is borrowed; setting the attribute takes its own reference.
      scope.attr(entry.name) =
          pybind11::handle(reinterpret_cast<PyObject*>(info->type));
    }
  }
}

void registerGraphTypes(pybind11::module_& scope) {
  registerOnce<tovel::Op>(scope, "Op");
  registerOnce<tovel::Computation>(scope, "Computation");
  registerOnce<tovel::SamplingConfig>(scope, "SamplingConfig");
  registerOnce<hashtable::SampledHashTable>(scope, "SampledHashTable");
}

void registerVectorType(pybind11::module_& scope) {
  // Held by unique_ptr, unlike registerOnce's shared_ptr default.
  registerOnce<TovelVector, std::unique_ptr<TovelVector>>(scope, "TovelVector");
}

}  // namespace velmora::python
