/*
 * Binds the SPLADE augmentation settings to Python as a picklable class whose fields can be read
 * but not set, so the choices are made once, in the constructor.
 */
#include "SpladeBindings.h"

#include <velmora/core/python/PickleHelper.h>
#include <velmora/data/transformations/SpladeAugmentation.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace velmora::python {

void createSpladeBindings(py::module_& data) {
  using data::SpladeConfig;
  // The conversions for optional values come from pybind11/stl.h: passing None for
  // n_augmented_tokens arrives as an empty optional, while leaving it out gives 100. The argument
  // names are matched to the init types by position, so both lists must keep one order.
  py::class_<SpladeConfig, std::shared_ptr<SpladeConfig>>(data, "SpladeConfig")
      .def(py::init<const std::string&, const std::string&,
                    std::optional<uint64_t>, std::optional<float>, bool,
                    uint64_t, bool, std::optional<uint32_t>>(),
           py::arg("model_checkpoint"), py::arg("tokenizer_vocab"),
           py::arg("n_augmented_tokens") = 100,
           py::arg("augmentation_frac") = py::none(),
           py::arg("filter_tokens") = true, py::arg("batch_size") = 4096,
           py::arg("lowercase") = true, py::arg("strong_sample_override") = 7)
      .def_readonly("model_checkpoint", &SpladeConfig::model_checkpoint)
      .def_readonly("tokenizer_vocab", &SpladeConfig::tokenizer_vocab)
      .def_readonly("n_augmented_tokens", &SpladeConfig::n_augmented_tokens)
      .def_readonly("augmentation_frac", &SpladeConfig::augmentation_frac)
      .def_readonly("filter_tokens", &SpladeConfig::filter_tokens)
      .def_readonly("batch_size", &SpladeConfig::batch_size)
      .def_readonly("lowercase", &SpladeConfig::lowercase)
      .def_readonly("strong_sample_override",
                    &SpladeConfig::strong_sample_override)
      .def(getPickleFunction<SpladeConfig>());
}

}  // namespace velmora::python
