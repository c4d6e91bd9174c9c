/*
 * Gives Python the loss classes in a `losses` submodule. One small function per class, or a
 * template shared by two, defines it under a given scope and name; defineLosses passes these
 * functions with their C++ types to installClasses as a table.
 */
#include <velmora/core/python/LossBindings.h>

#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Computation.h>
#include <velmora/core/EuclideanContrastive.h>
#include <velmora/core/ExternalLoss.h>
#include <velmora/core/Loss.h>
#include <velmora/core/python/EngineTypes.h>

#include <pybind11/pybind11.h>

#include <memory>
#include <typeinfo>

namespace py = pybind11;

namespace velmora::python {

namespace {

using tovel::BinaryCrossEntropy;
using tovel::CategoricalCrossEntropy;
using tovel::ComputationPtr;
using tovel::EuclideanContrastive;
using tovel::ExternalLoss;
using tovel::Loss;

// Naming Loss as the base lets Python pass a T where a Loss is taken. The holder is a shared_ptr
// like the base's, since pybind11 refuses to mix holder kinds within a hierarchy.
template <typename T>
using LossClass = py::class_<T, Loss, std::shared_ptr<T>>;

// Binds no constructor, so Python cannot make a plain Loss.
void defineLossBase(py::module_& scope, const char* name) {
  py::class_<Loss, std::shared_ptr<Loss>>(scope, name);
}

// pybind11 attaches the keyword names by position, so T::make has to take the activations first
// and the labels second.
template <typename T>
void defineComparativeLoss(py::module_& scope, const char* name) {
  LossClass<T>(scope, name)
      .def(py::init(&T::make), requiredArg("activations"),
           requiredArg("labels"));
}

void defineEuclideanContrastive(py::module_& scope, const char* name) {
  LossClass<EuclideanContrastive>(scope, name)
      .def(py::init(&EuclideanContrastive::make), requiredArg("output_1"),
           requiredArg("output_2"), requiredArg("labels"),
           py::arg("dissimilar_cutoff_distance"));
}

void defineExternalLoss(py::module_& scope, const char* name) {
  LossClass<ExternalLoss>(scope, name)
      .def(py::init([](ComputationPtr output, ComputationPtr external) {
             // The pointers arrive by value, so they can be moved into the loss without another
             // reference count change.
             return std::make_shared<ExternalLoss>(std::move(output),
                                                   std::move(external));
           }),
           requiredArg("output"), requiredArg("external_gradients"));
}

}  // namespace

void defineLosses(py::module_& module) {
  registerGraphTypes(module);
  auto losses = module.def_submodule("losses");
  // Loss stands first because pybind11 needs a base class registered before a class that names it
  // as its base.
  installClasses(
      losses, {
                  {"Loss", typeid(Loss), &defineLossBase},
                  {"CategoricalCrossEntropy", typeid(CategoricalCrossEntropy),
                   &defineComparativeLoss<CategoricalCrossEntropy>},
                  {"BinaryCrossEntropy", typeid(BinaryCrossEntropy),
                   &defineComparativeLoss<BinaryCrossEntropy>},
                  {"EuclideanContrastive", typeid(EuclideanContrastive),
                   &defineEuclideanContrastive},
                  {"ExternalLoss", typeid(ExternalLoss), &defineExternalLoss},
              });
}

}  // namespace velmora::python
