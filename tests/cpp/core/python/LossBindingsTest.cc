/*
 * Checks the loss classes as Python sees them: construction by position and keyword, the shared
 * base class, the errors for bad arguments, and a repeated definition of the bindings. Python
 * snippets run against the scratch module and their globals are inspected from C++.
 */
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/ExternalLoss.h>

#include "core/python/ScratchModule.h"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

namespace velmora::python::testing {
namespace {

TEST(LossBindings, ConstructorsAndEngineChecks) {
  // The TypeErrors come from the binding's argument matching, before a loss is built: a missing
  // margin, a base class without a constructor, and None for a computation. The ValueErrors come
  // from the C++ checks.
  auto g = runPython(R"(
L = v.losses
a, b, one, five, ten = v.Input(10), v.Input(10), v.Input(1), v.Input(5), v.Input(10)
cce = L.CategoricalCrossEntropy(activations=a, labels=b)
bce = L.BinaryCrossEntropy(a, b)
ext = L.ExternalLoss(a, five)
contrastive = L.EuclideanContrastive(a, b, one, 0.5)
errors = [
    err(lambda: L.EuclideanContrastive(a, b, one)),
    err(lambda: L.CategoricalCrossEntropy(a, five)),
    err(lambda: L.EuclideanContrastive(a, b, five, 0.0)),
    err(lambda: L.Loss()),
    err(lambda: L.BinaryCrossEntropy(a, None)),
]
is_loss = all(isinstance(x, L.Loss) for x in [cce, bce, ext, contrastive])
)");
  EXPECT_TRUE(g["is_loss"].cast<bool>());
  // Cast back through the base pointer, the object must still be the derived loss.
  EXPECT_TRUE(std::dynamic_pointer_cast<tovel::ExternalLoss>(
      g["ext"].cast<tovel::LossPtr>()));
  expectErrors(
      g["errors"],
      {
          {"TypeError", ""},
          {"ValueError",
           "Cannot have comparative loss between output of dimension 10 and "
           "labels of dimension 5."},
          {"ValueError",
           "The cutoff margin for the distance between dissimilar points must "
           "be greater than 0."},
          {"TypeError", ""},
          {"TypeError", ""},
      });
}

TEST(LossBindings, ASecondRunShowsTheSameClasses) {
  auto first = scratchModule().attr("losses");
  auto other =
      py::reinterpret_borrow<py::module_>(PyImport_AddModule("scratch_losses"));
  // pybind11 refuses to register a C++ type twice, so a second definition has to hand out the
  // existing class objects. The test compares identity, not just names.
  defineLosses(other);
  EXPECT_TRUE(other.attr("losses")
                  .attr("BinaryCrossEntropy")
                  .is(first.attr("BinaryCrossEntropy")));
}

}  // namespace
}  // namespace velmora::python::testing
