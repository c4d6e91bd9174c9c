#pragma once

// Op converters turn one op into a Python dictionary of its settings and
// weights, and build a new op back from such a dictionary.

#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/python/NamedCast.h>

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::tovel::python {

// Wires a rebuilt op into a graph; one op may be applied several times.
using ApplyFunc = std::function<ComputationPtr(const OpPtr& op,
                                               const ComputationList& inputs)>;

class OpConverter {
 public:
  // The op's dictionary, or nothing when the op is of another kind.
  virtual std::optional<pybind11::dict> toParams(const OpPtr& op) const = 0;

  virtual std::pair<OpPtr, ApplyFunc> fromParams(
      const pybind11::dict& params) const = 0;

  // The "type" of every dictionary the converter writes.
  virtual std::string opType() const = 0;

  virtual ~OpConverter() = default;

  // Applies an op of class T to the first input; later inputs are ignored.
  template <typename T>
  static ApplyFunc getUnaryApplyFunc() {
    return [](const OpPtr& op, const ComputationList& inputs) {
      auto concrete = std::dynamic_pointer_cast<T>(op);
      if (!concrete) {
        throw std::runtime_error("Op type mismatch in apply func.");
      }
      return concrete->apply(ComputationList{inputs.at(0)});
    };
  }

  // Applies an op of class T to all inputs, in order.
  template <typename T>
  static ApplyFunc getNaryApplyFunc() {
    return [](const OpPtr& op, const ComputationList& inputs) {
      auto concrete = std::dynamic_pointer_cast<T>(op);
      if (!concrete) {
        throw std::runtime_error("Op type mismatch in apply func.");
      }
      return concrete->apply(inputs);
    };
  }
};

// A dictionary value as T; a value of the wrong Python type or out of range
// fails naming its key and what it must be.
template <typename T>
T castParam(const pybind11::handle& value, const std::string& key) {
  return velmora::python::castNamed<T>(value, "'" + key + "'");
}

using OpConverterPtr = std::shared_ptr<OpConverter>;

// One converter per supported op kind, in a fixed order.
extern const std::vector<OpConverterPtr> opConverterRegistry;

}  // namespace velmora::tovel::python
