#include <velmora/search/python/SearchBindings.h>

#include <velmora/search/BeamSearch.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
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

// The batch's beam lists on their way to Python.
struct BeamLists {
  std::vector<search::BeamList> lists;
};

}  // namespace velmora::python

namespace pybind11::detail {

// Builds the nested lists with the cyclic garbage collector paused: they hold
// no cycles, and each of the thousands of lists and tuples would otherwise
// count towards collections that walk every tracked object of the process.
template <>
struct type_caster<velmora::python::BeamLists> {
  PYBIND11_TYPE_CASTER(velmora::python::BeamLists,
                       const_name("List[List[Tuple[List[int], float]]]"));

  static handle cast(velmora::python::BeamLists&& src,
                     return_value_policy policy, handle parent) {
    GcPause pause;
    return make_caster<std::vector<velmora::search::BeamList>>::cast(
        std::move(src.lists), policy, parent);
  }

 private:
  // Holds the collector off for its lifetime, if it was on.
  struct GcPause {
#if PY_VERSION_HEX >= 0x030A0000
    GcPause() : was_enabled(PyGC_Disable()) {}
    ~GcPause() {
      if (was_enabled) {
        PyGC_Enable();
      }
    }
    int was_enabled;
#endif
  };
};

}  // namespace pybind11::detail

namespace velmora::python {

void defineBeamSearch(py::module_& search) {
  search.def(
      "beam_search",
      [](const FloatArray& probabilities, const FloatArray& transition_matrix,
         uint32_t beam_size) {
        return BeamLists{search::beam_search(
            probabilities.data(), shapeOf(probabilities),
            transition_matrix.data(), shapeOf(transition_matrix), beam_size)};
      },
      py::arg("probabilities"), py::arg("transition_matrix"),
      py::arg("beam_size"));
}

}  // namespace velmora::python
