/*
 * Joins several input vectors into one output per sample and splits the output's gradients back
 * among the inputs. The first apply records each input's dimension and its offset in the output,
 * and later applications are checked against that layout. forward and backpropagate both depend on
 * those offsets and must walk the inputs in the same order, since a sparse output packs their
 * entries one after another. A dense output is addressed by neuron, a sparse one by position in
 * that packing.
 */
#include <velmora/core/ops/Concatenate.h>
#include <velmora/core/ops/OpChecks.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
// clang-format on

namespace velmora::tovel {

namespace {
uint32_t concat_counter = 0;
}  // namespace

Concatenate::Concatenate()
    : ParameterlessOp(nextName("concat_", concat_counter)) {}

std::shared_ptr<Concatenate> Concatenate::make() {
  return std::make_shared<Concatenate>();
}

std::shared_ptr<Concatenate> Concatenate::fromArchive(
    const ar::Archive& archive) {
  checkOpType(archive, "concat");
  // The new op has no layout yet, so its first apply records one; only the binary form restores
  // stored dims and offsets.
  auto op = make();
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

// Gives 0 until a layout is recorded. The 32-bit sum relies on apply and load having checked the
// total in 64 bits.
uint32_t Concatenate::dim() const {
  uint32_t total = 0;
  for (uint32_t d : _input_dims) {
    total += d;
  }
  return total;
}

std::optional<uint32_t> Concatenate::nonzeros(const ComputationList& inputs,
                                              bool use_sparsity) const {
  // Summed in 64 bits so that the total cannot wrap before checkedSampleLength sees it.
  uint64_t total = 0;
  for (const auto& input : inputs) {
    auto count = input->nonzeros(use_sparsity);
    // One input without a count is enough to refuse the whole concatenation, because the output's
    // length would be unknown.
    if (!count) {
      throw std::runtime_error(
          "Cannot concatenate input without specifying num_nonzeros.");
    }
    total += *count;
  }
  return checkedSampleLength(total, 1, "Concatenate nonzeros");
}

ComputationPtr Concatenate::apply(const ComputationList& inputs) {
  if (_input_dims.empty()) {
    // Built in locals and moved into the members only after the loop, so an exception for a later
    // input leaves the op without a half-recorded layout. Input dims 3, 5 and 2 give offsets 0, 3
    // and 8 and a total of 10.
    std::vector<uint32_t> dims;
    std::vector<uint32_t> offsets;
    uint64_t total = 0;
    for (const auto& input : inputs) {
      dims.push_back(input->dim());
      offsets.push_back(static_cast<uint32_t>(total));
      total += input->dim();
      checkedSampleLength(total, 1, "Concatenate output");
    }
    _input_dims = std::move(dims);
    _neuron_offsets = std::move(offsets);
  } else {
    // Inputs with the same total but another split or order are refused too: dims 5, 3 do not fit
    // a layout of 3, 5.
    checkLayout(inputs);
  }
  return Computation::make(shared_from_this(), inputs);
}

void Concatenate::checkInputs(const ComputationList& inputs) {
  checkLayout(inputs);
}

void Concatenate::checkLayout(const ComputationList& inputs) const {
  if (inputs.size() != _input_dims.size()) {
    throw std::invalid_argument("Cannot apply Concatenate op expecting " +
                                std::to_string(_input_dims.size()) +
                                " inputs to " + std::to_string(inputs.size()) +
                                " inputs.");
  }
  for (size_t i = 0; i < inputs.size(); i++) {
    if (inputs[i]->dim() != _input_dims[i]) {
      throw std::invalid_argument(
          "Expected input at index " + std::to_string(i) +
          " to Concatenate op to have dim " + std::to_string(_input_dims[i]) +
          " but received input with dim " + std::to_string(inputs[i]->dim()) +
          ".");
    }
  }
}

void Concatenate::forward(const ComputationList& inputs,
                          const TensorPtr& output, uint32_t index_in_batch,
                          bool /*training*/) {
  TovelVector& out = output->getVector(index_in_batch);
  if (out.isDense()) {
    // Each input fills its own block, a sparse one at its neurons' places.
    for (size_t k = 0; k < inputs.size(); k++) {
      const TovelVector& v = inputs[k]->tensor()->getVector(index_in_batch);
      float* block = out.activations + _neuron_offsets[k];
      if (v.isDense()) {
        std::copy_n(v.activations, v.len, block);
      } else {
        // Entries missing from a sparse input must read as 0, and the buffer may still hold values
        // from an earlier pass. Only this input's block is cleared, leaving its neighbours intact.
        std::fill_n(block, _input_dims[k], 0.0f);
        for (uint32_t j = 0; j < v.len; j++) {
          block[v.active_neurons[j]] = v.activations[j];
        }
      }
    }
    return;
  }
  // pos counts stored entries, whereas _neuron_offsets counts neurons. The two drift apart as soon
  // as an input stores fewer entries than its dimension.
  uint32_t pos = 0;
  for (size_t k = 0; k < inputs.size(); k++) {
    const TovelVector& v = inputs[k]->tensor()->getVector(index_in_batch);
    std::copy_n(v.activations, v.len, out.activations + pos);
    uint32_t offset = _neuron_offsets[k];
    uint32_t* ids = out.active_neurons + pos;
    // A dense input stores no ids, so they are generated from the slot number. For a sparse one
    // with ids {4, 0} at offset 3, the output ids become {7, 3}, in the input's own order.
    if (v.isDense()) {
      for (uint32_t j = 0; j < v.len; j++) {
        ids[j] = offset + j;
      }
    } else {
      for (uint32_t j = 0; j < v.len; j++) {
        ids[j] = v.active_neurons[j] + offset;
      }
    }
    pos += v.len;
  }
}

void Concatenate::backpropagate(const ComputationList& inputs,
                                const TensorPtr& output,
                                uint32_t index_in_batch) {
  const TovelVector& out = output->getVector(index_in_batch);
  const bool out_dense = out.isDense();
  uint32_t pos = 0;
  for (size_t k = 0; k < inputs.size(); k++) {
    TovelVector& v = inputs[k]->tensor()->getVector(index_in_batch);
    if (v.hasGradients()) {
      if (out_dense) {
        // With a dense output the gradients are found by neuron: for offset 3, a sparse entry with
        // id 4 takes the gradient at index 7.
        const float* g = out.gradients + _neuron_offsets[k];
        if (v.isDense()) {
          for (uint32_t j = 0; j < v.len; j++) {
            v.gradients[j] += g[j];
          }
        } else {
          for (uint32_t j = 0; j < v.len; j++) {
            v.gradients[j] += g[v.active_neurons[j]];
          }
        }
      } else {
        // With a sparse output, slot pos + j is where forward put entry j of this input, so no ids
        // need to be looked up.
        const float* g = out.gradients + pos;
        for (uint32_t j = 0; j < v.len; j++) {
          v.gradients[j] += g[j];
        }
      }
    }
    // Advances even when this input takes no gradients; otherwise the next input would read its
    // predecessor's slots.
    pos += v.len;
  }
}

ar::ConstArchivePtr Concatenate::toArchive(bool /*with_optimizer*/) const {
  auto map = baseArchive();
  map->set("type", ar::value<std::string>("concat"));
  return map;
}

void Concatenate::summary(std::ostream& summary, const ComputationList& inputs,
                          const Computation& output) const {
  summary << "Concatenate(" << name() << "): (";
  for (size_t i = 0; i < inputs.size(); i++) {
    if (i > 0) {
      summary << ", ";
    }
    summary << inputs[i]->name();
  }
  summary << ") -> " << output.name();
}

void Concatenate::save(ar::BinaryOutputArchive& archive) const {
  archive(name(), _input_dims, _neuron_offsets);
}

void Concatenate::load(ar::BinaryInputArchive& archive) {
  std::string name;
  archive(name, _input_dims, _neuron_offsets);
  // Forward writes input k's ids at its offset into an output of dim() ids.
  bool fits = _neuron_offsets.size() == _input_dims.size();
  uint64_t total = 0;
  // Stops at the first mismatch, and fits starts false when the two lists differ in length, so the
  // offsets are not indexed past their end. Dims {3, 5} need offsets {0, 3}; {0, 4} is refused.
  for (size_t k = 0; fits && k < _input_dims.size(); k++) {
    fits = _neuron_offsets[k] == total;
    total += _input_dims[k];
  }
  // The total is kept in 64 bits so that dims whose sum exceeds 32 bits are caught here, before
  // dim() adds them up in 32 bits.
  if (!fits || total > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(
        "Saved Concatenate op " + name +
        ": neuron offsets must be the running sums of the input dims.");
  }
  setName(std::move(name));
}

}  // namespace velmora::tovel

// This string identifies the type inside saved archives, so it has to stay fixed even though it
// differs from the C++ name.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::Concatenate,
                               "velmora::tovel::nn::ops::Concatenate")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op,
                                     velmora::tovel::Concatenate)
