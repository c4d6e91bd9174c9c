#include <velmora/search/python/SearchBindings.h>

#include <velmora/search/BeamSearch.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using FloatArray =
    py::array_t<float, py::array::c_style | py::array::forcecast>;

std::vector<size_t> shapeOf(const FloatArray& array) {
  return {array.shape(), array.shape() + array.ndim()};
}

}  // namespace

void defineBeamSearch(py::module_& search) {
  search.def(
      "beam_search",
      [](const FloatArray& probabilities, const FloatArray& transition_matrix,
         uint32_t beam_size) {
        return search::beam_search(probabilities.data(), shapeOf(probabilities),
                                   transition_matrix.data(),
                                   shapeOf(transition_matrix), beam_size);
      },
      py::arg("probabilities"), py::arg("transition_matrix"),
      py::arg("beam_size"));
}

}  // namespace velmora::python
