#pragma once

// The converters of the registry, one per supported op kind. Each writes
// "type" first, then its keys in a fixed order, and reads every key it needs
// before it builds the op.

#include <velmora/core/ops/Activation.h>
#include <velmora/core/ops/Concatenate.h>
#include <velmora/core/python/OpConverter.h>

namespace velmora::tovel::python {

class FullyConnectedOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, ApplyFunc> fromParams(
      const pybind11::dict& params) const final;
  std::string opType() const final { return "fully_connected"; }
};

class EmbeddingOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, ApplyFunc> fromParams(
      const pybind11::dict& params) const final;
  std::string opType() const final { return "embedding"; }
};

class RobeZOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, ApplyFunc> fromParams(
      const pybind11::dict& params) const final;
  std::string opType() const final { return "robe_z"; }
};

class LayerNormOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, ApplyFunc> fromParams(
      const pybind11::dict& params) const final;
  std::string opType() const final { return "layer_norm"; }
};

// An op kind without settings or weights, made by T::make(): its dictionary
// holds only "type", and reading accepts any dictionary.
template <typename T>
class ParameterlessOpConverter : public OpConverter {
 public:
  ParameterlessOpConverter(std::string type, ApplyFunc apply)
      : _type(std::move(type)), _apply(std::move(apply)) {}

  std::optional<pybind11::dict> toParams(const OpPtr& op) const final {
    if (!std::dynamic_pointer_cast<T>(op)) {
      return std::nullopt;
    }
    pybind11::dict params;
    params["type"] = _type;
    return params;
  }

  std::pair<OpPtr, ApplyFunc> fromParams(
      const pybind11::dict& params) const final {
    (void)params;
    return {T::make(), _apply};
  }

  std::string opType() const final { return _type; }

 private:
  std::string _type;
  ApplyFunc _apply;
};

// Its apply function hands every input, in order, to the op.
class ConcatenateOpConverter final
    : public ParameterlessOpConverter<Concatenate> {
 public:
  ConcatenateOpConverter()
      : ParameterlessOpConverter("concat", getNaryApplyFunc<Concatenate>()) {}
};

class TanhOpConverter final : public ParameterlessOpConverter<Tanh> {
 public:
  TanhOpConverter()
      : ParameterlessOpConverter("tanh", getUnaryApplyFunc<Tanh>()) {}
};

}  // namespace velmora::tovel::python
