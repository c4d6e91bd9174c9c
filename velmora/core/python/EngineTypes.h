#pragma once

// Python types that the engine binders name as bases, arguments or results
// but that no binder gives a surface of its own. Whichever binder needs one
// first registers it, so the binders can be installed in any order and more
// than once.

#include <pybind11/pybind11.h>

#include <memory>
#include <typeinfo>
#include <vector>

namespace velmora::python {

inline bool isRegistered(const std::type_info& type) {
  return pybind11::detail::get_type_info(type) != nullptr;
}

// An opaque class for T held by its usual holder, unless one exists.
template <typename T, typename Holder = std::shared_ptr<T>>
void registerOnce(pybind11::module_& scope, const char* name) {
  if (!isRegistered(typeid(T))) {
    pybind11::class_<T, Holder>(scope, name);
  }
}

// An argument that refuses None: the engine would get a null pointer it
// uses without a test.
inline pybind11::arg requiredArg(const char* name) {
  return pybind11::arg(name).none(false);
}

using ClassDefiner = void (*)(pybind11::module_& scope, const char* name);

struct ClassEntry {
  const char* name;
  const std::type_info& type;
  ClassDefiner define;
};

// Defines each class in order; a class some earlier run already registered
// is attached to scope under its name instead, so binders may install into
// several modules, or twice.
void installClasses(pybind11::module_& scope,
                    const std::vector<ClassEntry>& entries);

// Op, Computation, SamplingConfig and SampledHashTable.
void registerGraphTypes(pybind11::module_& scope);

// TovelVector, by value; the dataset binder normally registers it first.
void registerVectorType(pybind11::module_& scope);

}  // namespace velmora::python
