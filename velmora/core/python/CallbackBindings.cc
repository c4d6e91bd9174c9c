/*
 * Builds the Python `callbacks` submodule and carries calls both ways across it. Training events
 * reach Python subclasses through the forwarding class, while rates coming from Python pass
 * through one of two helpers that refuse a bool before the number is used. The built-in callbacks
 * and schedules are created by lambdas, so that these checks run before the C++ constructors.
 * Bases are registered ahead of the classes derived from them, which pybind11 requires.
 */
#include <velmora/core/python/CallbackBindings.h>

#include <velmora/core/Model.h>
#include <velmora/core/python/LearningRate.h>
#include <velmora/core/python/ModelDocs.h>
#include <velmora/core/train/Callback.h>
#include <velmora/core/train/LearningRateSchedules.h>
#include <velmora/core/train/Overfitting.h>
#include <velmora/core/train/ReduceLROnPlateau.h>
#include <velmora/core/train/TrainState.h>
#include <velmora/utils/ParameterCheck.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using tovel::TrainState;
using tovel::callbacks::Callback;
using tovel::callbacks::CosineAnnealingWarmRestart;
using tovel::callbacks::LearningRateScheduler;
using tovel::callbacks::LinearSchedule;
using tovel::callbacks::MultiStepLR;
using tovel::callbacks::Overfitting;
using tovel::callbacks::ReduceLROnPlateau;

// Forwards each event to the Python subclass's method of the same name, when
// it defines one.
class PyCallback final : public Callback {
 public:
  // The macro takes the interpreter lock, looks the Python name up on the instance and otherwise
  // calls Callback's own method. The name is spelled out because Python uses snake_case; a typing
  // error in it would compile and silently leave the Python method uncalled.
  void onTrainBegin() final {
    PYBIND11_OVERRIDE_NAME(void, Callback, "on_train_begin", onTrainBegin);
  }
  void onTrainEnd() final {
    PYBIND11_OVERRIDE_NAME(void, Callback, "on_train_end", onTrainEnd);
  }
  void onEpochBegin() final {
    PYBIND11_OVERRIDE_NAME(void, Callback, "on_epoch_begin", onEpochBegin);
  }
  void onEpochEnd() final {
    PYBIND11_OVERRIDE_NAME(void, Callback, "on_epoch_end", onEpochEnd);
  }
  void onBatchBegin() final {
    PYBIND11_OVERRIDE_NAME(void, Callback, "on_batch_begin", onBatchBegin);
  }
  void onBatchEnd() final {
    PYBIND11_OVERRIDE_NAME(void, Callback, "on_batch_end", onBatchEnd);
  }
  void beforeUpdate() final {
    PYBIND11_OVERRIDE_NAME(void, Callback, "before_update", beforeUpdate);
  }
};

// A bool is no rate; a number is checked as given, before it is narrowed.
void setLearningRate(TrainState& state, const GivenRate& rate) {
  // Runs before `rate.value` is read: a bool must not pass as the number 1 or 0.
  if (rate.boolean != nullptr) {
    refuseRunningLearningRate(rate.boolean, state.epoch(), state.batch());
  }
  state.updateLearningRate(rate.value);
}

// A rate or factor of a schedule, checked as given like the learning rates.
float scheduleSetting(const GivenRate& setting, const char* name) {
  // `name` is the Python argument's name at each call below, such as "min_lr". It is a separate
  // string from the one in py::arg, so renaming an argument means changing both.
  if (setting.boolean != nullptr) {
    refuseScheduleSetting(setting.boolean, name);
  }
  return narrowScheduleSetting(setting.value, name);
}

}  // namespace

// Order matters here: pybind11 throws while the module loads if a class names a base that is not
// registered yet, so Callback comes before the built-in callbacks and LearningRateScheduler before
// the schedules.
void defineCallbacks(py::module_& train) {
  auto callbacks = train.def_submodule("callbacks");

  // No constructor is bound, so Python cannot create a TrainState and gets one through a
  // callback's `train_state`. The setter is the helper above, so that `learning_rate = True` is
  // refused rather than taken as 1.0.
  py::class_<TrainState, std::shared_ptr<TrainState>>(callbacks, "TrainState")
      .def_property("learning_rate", &TrainState::learningRate,
                    &setLearningRate)
      .def("stop_training", &TrainState::stopTraining);

  // Naming PyCallback here makes pybind11 build it for Python subclasses, which is what lets their
  // event methods be found. A subclass with its own `__init__` must call the base one, or pybind11
  // raises TypeError. The shared_ptr holder has to be the same in every class derived from this
  // one.
  py::class_<Callback, PyCallback, std::shared_ptr<Callback>>(
      callbacks, "Callback", docs::kCallback)
      .def(py::init<>(), docs::kCallbackInit)
      .def_property_readonly("model", &Callback::getModel,
                             docs::kCallbackModel)
      .def_property_readonly("train_state", &Callback::getTrainState,
                             docs::kCallbackTrainState)
      .def_property_readonly("history", &Callback::getHistory,
                             docs::kCallbackHistory);

  // This class and the built-in ones below name no forwarding class, so event methods overridden
  // in a Python subclass of them are not called from C++.
  py::class_<ReduceLROnPlateau, Callback, std::shared_ptr<ReduceLROnPlateau>>(
      callbacks, "ReduceLROnPlateau")
      .def(py::init([](std::string metric, uint32_t patience, uint32_t cooldown,
                       float decay_factor, float threshold,
                       bool relative_threshold, bool maximize,
                       const GivenRate& min_lr) {
             // Only `min_lr` goes through the bool check; `decay_factor` and `threshold` arrive
             // already converted to float. The default 0 is stored as a Python object and takes
             // the same path as a given value. A negative `patience` or `cooldown` does not fit
             // uint32_t and fails conversion before this body runs.
             return std::make_shared<ReduceLROnPlateau>(
                 std::move(metric), patience, cooldown, decay_factor, threshold,
                 relative_threshold, maximize,
                 scheduleSetting(min_lr, "min_lr"));
           }),
           py::arg("metric"), py::arg("patience") = 10, py::arg("cooldown") = 0,
           py::arg("decay_factor") = 0.1, py::arg("threshold") = 0.001,
           py::arg("relative_threshold") = true, py::arg("maximize") = true,
           py::arg("min_lr") = 0);

  // `maximize` picks the direction of the stop test; hash tables are frozen
  // only by native callers that ask for it.
  py::class_<Overfitting, Callback, std::shared_ptr<Overfitting>>(callbacks,
                                                                  "Overfitting")
      .def(py::init([](std::string metric, float threshold, bool maximize) {
             return std::make_shared<Overfitting>(std::move(metric), threshold,
                                                  maximize);
           }),
           py::arg("metric"), py::arg("threshold") = 0.97,
           py::arg("maximize") = true);

  // Bound without a constructor: it serves as the common base of the schedules and, through
  // Callback, lets them be passed wherever a callback is taken.
  py::class_<LearningRateScheduler, Callback,
             std::shared_ptr<LearningRateScheduler>>(callbacks,
                                                     "LearningRateScheduler");

  py::class_<LinearSchedule, LearningRateScheduler,
             std::shared_ptr<LinearSchedule>>(callbacks, "LinearLR")
      .def(py::init([](const GivenRate& start_factor,
                       const GivenRate& end_factor, uint32_t total_iters,
                       bool batch_level_steps) {
             // C++ does not fix the order in which these arguments are evaluated, so when both
             // factors are bad, either one may be named in the error.
             return std::make_shared<LinearSchedule>(
                 scheduleSetting(start_factor, "start_factor"),
                 scheduleSetting(end_factor, "end_factor"), total_iters,
                 batch_level_steps);
           }),
           py::arg("start_factor") = 1.0,
           py::arg("end_factor") = 0.3333333333333333,
           py::arg("total_iters") = 5, py::arg("batch_level_steps") = false,
           "LinearLR scheduler changes the learning rate linearly by a small "
           "multiplicative factor until the number of epochs reaches the "
           "total iterations.\n");

  py::class_<MultiStepLR, LearningRateScheduler, std::shared_ptr<MultiStepLR>>(
      callbacks, "MultiStepLR")
      .def(py::init([](const GivenRate& gamma, std::vector<uint32_t> milestones,
                       bool batch_level_steps) {
             // The milestones are a copy converted from the Python sequence, so they can be moved
             // into the schedule, and later changes to the Python list do not reach it.
             return std::make_shared<MultiStepLR>(
                 scheduleSetting(gamma, "gamma"), std::move(milestones),
                 batch_level_steps);
           }),
           py::arg("gamma"), py::arg("milestones"),
           py::arg("batch_level_steps") = false,
           "The Multi-step learning rate scheduler changesthe learning rate "
           "by a factor of gamma for every milestonespecified in the vector "
           "of milestones. \n");

  py::class_<CosineAnnealingWarmRestart, LearningRateScheduler,
             std::shared_ptr<CosineAnnealingWarmRestart>>(
      callbacks, "CosineAnnealingWarmRestart")
      .def(py::init([](const GivenRate& min_lr, const GivenRate& max_lr,
                       uint32_t steps_until_restart,
                       uint32_t linear_warmup_steps,
                       uint32_t steps_until_restart_scaling_factor,
                       bool batch_level_steps) {
             // The constructor takes two floats and then three integers in a row, so a swapped
             // pair would compile unnoticed; keep this order in step with the class. Unlike the
             // two schedules above, `batch_level_steps` defaults to true.
             return std::make_shared<CosineAnnealingWarmRestart>(
                 scheduleSetting(min_lr, "min_lr"),
                 scheduleSetting(max_lr, "max_lr"), steps_until_restart,
                 linear_warmup_steps, steps_until_restart_scaling_factor,
                 batch_level_steps);
           }),
           py::arg("min_lr"), py::arg("max_lr"), py::arg("steps_until_restart"),
           py::arg("linear_warmup_steps") = 0,
           py::arg("steps_until_restart_scaling_factor") = 1,
           py::arg("batch_level_steps") = true,
           "The cosine annealing warm restart LR scheduler decays the "
           "learning rate until the specified number of steps "
           "(steps_until_restart) following a cosine schedule and the next "
           "restart occurs after steps_until_restart * "
           "steps_until_restart_scaling_factor");
}

void checkCallbacks(
    const std::vector<tovel::callbacks::CallbackPtr>& callbacks) {
  for (const auto& callback : callbacks) {
    // The first empty element ends the check with an exception; an empty vector passes.
    if (!callback) {
      throw py::type_error("callbacks must not contain None.");
    }
  }
}

}  // namespace velmora::python
