#include <velmora/data/python/TransformationBindings.h>

#include <velmora/core/sampling/MachIndex.h>
#include <velmora/data/ColumnMap.h>
#include <velmora/data/transformations/State.h>
#include <velmora/data/transformations/Transformation.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

namespace py = pybind11;

namespace velmora::python {

void createTransformationsSubmodule(py::module_& data) {
  using data::ColumnMap;
  using data::State;
  using data::Transformation;

  auto transformations = data.def_submodule("transformations");

  py::class_<State, std::shared_ptr<State>>(transformations, "State")
      .def(py::init<>())
      .def(py::init([](State::MachIndexPtr mach_index) {
             return std::make_shared<State>(std::move(mach_index));
           }),
           py::arg("mach_index"));

  // Calls work on a copy of the caller's table: same columns, its own map,
  // so outputs appear only in the result.
  py::class_<Transformation, std::shared_ptr<Transformation>>(transformations,
                                                              "Transformation")
      .def(
          "__call__",
          [](const Transformation& self, const ColumnMap& columns) {
            return self.applyStateless(columns);
          },
          py::arg("columns"))
      .def(
          "__call__",
          [](const Transformation& self, const ColumnMap& columns,
             State& state) { return self.apply(columns, state); },
          py::arg("columns"), py::arg("state"))
      .def("serialize",
           [](const Transformation& self) { return py::bytes(self.serialize()); })
      .def_static(
          "deserialize",
          [](const std::string& binary) {
            return Transformation::deserialize(binary);
          },
          py::arg("binary"));
}

}  // namespace velmora::python
