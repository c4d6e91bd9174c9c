/*
 * Lets a Python subclass of Communication stand in for the C++ interface: each virtual call looks
 * up the Python method of the same name and converts its result back.
 */
#include <velmora/core/python/CommunicationBindings.h>

#include <velmora/core/python/NamedCast.h>

#include <velmora/core/Model.h>
#include <velmora/core/train/DistributedComm.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

// Unqualified, so the missing-method errors name "DistributedComm::...".
using tovel::DistributedComm;
using tovel::Model;
using MetricPairs = std::vector<std::pair<std::string, float>>;

// Forwards the three operations to the Python subclass; a missing method
// fails when the trainer first needs it.
class PyDistributedComm final : public DistributedComm {
 public:
  // Python receives an object sharing ownership of the model. It can change the model in place,
  // but rebinding its own parameter leaves the C++ pointer as it was.
  void communicate(std::shared_ptr<Model>& model) final {
    PYBIND11_OVERRIDE_PURE(void, DistributedComm, communicate, model);
  }

  uint64_t min_num_batches(uint64_t num_batches) final {
    // The override macro contains return statements, so it needs a lambda of its own; returnedBy
    // gets that call along with the Python name of the method.
    return returnedBy<uint64_t>(
        "Communication.min_num_batches", [&]() -> uint64_t {
          PYBIND11_OVERRIDE_PURE(uint64_t, DistributedComm, min_num_batches,
                                 num_batches);
        });
  }

  MetricPairs broadcast_metrics(MetricPairs train_metrics) final {
    return returnedBy<MetricPairs>(
        "Communication.broadcast_metrics", [&]() -> MetricPairs {
          PYBIND11_OVERRIDE_PURE(MetricPairs, DistributedComm,
                                 broadcast_metrics, std::move(train_metrics));
        });
  }
};

}  // namespace

void defineCommunication(py::module_& train) {
  // init_alias builds the forwarding class even for a plain `Communication()`, which can therefore
  // be created without the three methods.
  py::class_<DistributedComm, PyDistributedComm,
             std::shared_ptr<DistributedComm>>(train, "Communication")
      .def(py::init_alias<>());
}

}  // namespace velmora::python
