#include <velmora/core/python/TrainBindings.h>

#include <velmora/core/Model.h>
#include <velmora/core/python/CallbackBindings.h>
#include <velmora/core/python/CommunicationBindings.h>
#include <velmora/core/python/CtrlCCheck.h>
#include <velmora/core/train/Trainer.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>

namespace py = pybind11;

namespace velmora::python {

namespace {

void defineTrainer(py::module_& train) {
  using tovel::Model;
  using tovel::Trainer;

  // Python builds trainers but trains only through entry points that make
  // their own.
  py::class_<Trainer, std::unique_ptr<Trainer>>(train, "Trainer")
      .def(py::init([](std::shared_ptr<Model> model,
                       std::optional<uint32_t> freeze_hash_tables_epoch,
                       uint32_t gradient_update_interval) {
             return std::make_unique<Trainer>(
                 std::move(model), freeze_hash_tables_epoch,
                 gradient_update_interval, CtrlCCheck());
           }),
           // A trainer without a model would fail at its first step.
           py::arg("model").none(false),
           py::arg("freeze_hash_tables_epoch") = py::none(),
           py::arg("gradient_update_interval") = 1);
}

}  // namespace

void createTovelTrainSubmodule(py::module_& tovel) {
  auto train = tovel.def_submodule("train");
  defineTrainer(train);
  defineCallbacks(train);
  defineCommunication(train);
}

}  // namespace velmora::python
