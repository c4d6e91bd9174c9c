/*
 * Exposes the Adam and SGD factories to Python, with their settings checked in makeAdam and
 * makeSGD before a factory is made. A refused setting throws std::invalid_argument, which pybind11
 * raises as ValueError.
 */
#include <velmora/core/python/OptimizerBindings.h>

#include <velmora/core/Adam.h>
#include <velmora/core/Optimizer.h>
#include <velmora/core/SGD.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>

namespace py = pybind11;

namespace velmora::python {

namespace {

using tovel::AdamFactory;
using tovel::OptimizerFactory;
using tovel::SGDFactory;

// A beta of 1 or an eps of 0 turns parameters into NaN at the first update,
// and NaN settings would do the same; refuse them while the caller is here.
std::shared_ptr<AdamFactory> makeAdam(float beta1, float beta2, float eps) {
  // Comparisons with NaN are false, so NaN fails this test. The values arrive already rounded to
  // float: 0.99999999 becomes 1.0f and is refused.
  auto is_beta = [](float beta) { return beta >= 0.0f && beta < 1.0f; };
  if (!is_beta(beta1) || !is_beta(beta2)) {
    throw std::invalid_argument(
        "Adam expects beta1 and beta2 in the range [0, 1).");
  }
  // Written as a negated comparison so that NaN is refused too; a tiny eps such as 1e-50 rounds to
  // 0.0f and also fails.
  if (!(eps > 0.0f)) {
    throw std::invalid_argument("Adam expects eps to be greater than 0.");
  }
  return AdamFactory::make(beta1, beta2, eps);
}

std::shared_ptr<SGDFactory> makeSGD(std::optional<float> grad_clip) {
  // None skips the check and 0 passes it; negative values and NaN are refused.
  if (grad_clip && !(*grad_clip >= 0.0f)) {
    throw std::invalid_argument("SGD expects grad_clip to be at least 0.");
  }
  return SGDFactory::make(grad_clip);
}

}  // namespace

void defineOptimizers(py::module_& nn) {
  auto optimizers = nn.def_submodule("optimizers");

  // Registered first because pybind11 needs a base class before its subclasses. It has no init, so
  // Python cannot construct it directly.
  py::class_<OptimizerFactory, std::shared_ptr<OptimizerFactory>>(optimizers,
                                                                  "Optimizer");

  py::class_<AdamFactory, OptimizerFactory, std::shared_ptr<AdamFactory>>(
      optimizers, "Adam")
      .def(py::init(&makeAdam), py::arg("beta1") = 0.9,
           py::arg("beta2") = 0.999, py::arg("eps") = 1e-7);

  py::class_<SGDFactory, OptimizerFactory, std::shared_ptr<SGDFactory>>(
      optimizers, "SGD")
      .def(py::init(&makeSGD), py::arg("grad_clip") = py::none());
}

}  // namespace velmora::python
