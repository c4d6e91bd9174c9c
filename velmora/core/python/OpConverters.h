#pragma once

// The converters of the registry, one per supported op kind. Each writes
// "type" first, then its keys in a fixed order, and reads every key it needs
// before it builds the op.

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

}  // namespace velmora::tovel::python
