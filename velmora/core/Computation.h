#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Op.h>
#include <velmora/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::tovel {

// A node of the model graph: an op applied to input computations, the tensor
// holding its output for the current batch, and the name its model gives it.
class Computation {
 public:
  Computation(OpPtr op, ComputationList inputs);

  static ComputationPtr make(OpPtr op, ComputationList inputs);

  OpPtr op() const { return _op; }
  const ComputationList& inputs() const { return _inputs; }
  TensorPtr& tensor() { return _tensor; }
  const TensorPtr& tensor() const { return _tensor; }

  void forward(uint32_t index_in_batch, bool training);
  void backpropagate(uint32_t index_in_batch);

  // See Op::computesWholeBatch.
  bool computesWholeBatch() const {
    return _op->computesWholeBatch(_inputs, _tensor);
  }
  void forwardBatch(uint32_t batch_size, bool training) {
    _op->forwardBatch(_inputs, _tensor, batch_size, training);
  }
  void backpropagateBatch(uint32_t batch_size) {
    _op->backpropagateBatch(_inputs, _tensor, batch_size);
  }

  uint32_t dim() const { return _op->dim(); }
  std::optional<uint32_t> nonzeros(bool use_sparsity) const {
    return _op->nonzeros(_inputs, use_sparsity);
  }

  // A fresh tensor: sparse with the op's nonzeros when sparsity is in use and
  // they are below the dimension, else dense. The old tensor stays on error.
  void allocate(uint32_t batch_size, bool use_sparsity);

  // Replaces the tensor after checking its dimension against the op's.
  void setTensor(TensorPtr tensor);

  void addInput(ComputationPtr input) { _inputs.push_back(std::move(input)); }

  const std::string& name() const;
  void setName(const std::string& name);
  bool hasName() const { return !_name.empty(); }
  std::vector<std::string> inputNames() const;

  void summary(std::ostream& summary) const;

  // The older binary form: the op (polymorphic), the inputs, the name.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  Computation() = default;
  friend class cereal::access;

  OpPtr _op;
  ComputationList _inputs;
  TensorPtr _tensor;
  std::string _name;
  // True while this computation's older binary record is being read.
  bool _loading = false;
};

}  // namespace velmora::tovel
