/*
 * Keeps the largest values of each window of a dense sample, roughly a share frac of them, and
 * zeroes the rest. The output is as long as the input, a length the op either takes from the first
 * input it is applied to or restores from an archive, and which has to be known before forward
 * runs. rank turns frac into a sorted position, and forEachPosition uses it to find each window's
 * threshold. Both passes go through that one function, so gradients flow back through exactly the
 * positions that forward let through.
 */
#include <velmora/core/ops/OpChecks.h>
#include <velmora/core/ops/QuantileMixing.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
// clang-format on

namespace velmora::tovel {

namespace {
uint32_t quantile_mixing_counter = 0;
}  // namespace

// The output length is not given here; the first apply supplies it.
QuantileMixing::QuantileMixing(uint64_t window_size, float frac)
    : ParameterlessOp(nextName("quantile_mixing_", quantile_mixing_counter)),
      _window_size(window_size),
      _frac(frac) {
  if (frac <= 0.0f || frac >= 1.0f) {
    throw std::invalid_argument(
        "Frac argument to QuantilMixing must be in the range (0,1).");
  }
}

// Restores a saved op. With a nonzero output_dim already in place, apply does not take over the
// length of its input.
QuantileMixing::QuantileMixing(std::string name, uint64_t output_dim,
                               uint64_t window_size, float frac)
    : ParameterlessOp(std::move(name)),
      _output_dim(output_dim),
      _window_size(window_size),
      _frac(frac) {}

std::shared_ptr<QuantileMixing> QuantileMixing::make(uint64_t window_size,
                                                     float frac) {
  return std::make_shared<QuantileMixing>(window_size, frac);
}

std::shared_ptr<QuantileMixing> QuantileMixing::fromArchive(
    const ar::Archive& archive) {
  std::string name = archive.getAs<std::string>("name");
  uint64_t output_dim = archive.getAs<uint64_t>("output_dim");
  uint64_t window_size = archive.getAs<uint64_t>("window_size");
  float frac = archive.getAs<float>("frac");
  checkOpType(archive, "quantile_mixing");
  // dim() hands the output length out as 32 bits.
  checkedSampleLength(output_dim, 1, "QuantileMixing output");
  return std::shared_ptr<QuantileMixing>(
      new QuantileMixing(std::move(name), output_dim, window_size, frac));
}

// Index, in ascending order, of the smallest value that passes. For window 8 and frac 0.25, k =
// 0.75 * 8 = 6, so sorted positions 6 and 7 pass, two of eight. For a nonzero window the result is
// always below the window size, as the selection requires.
uint64_t QuantileMixing::rank() const {
  // Without this, _window_size - 1 below would wrap around to a huge index.
  if (_window_size == 0) {
    return 0;
  }
  float k = (1.0f - _frac) * static_cast<float>(_window_size);
  // Clamped before the conversion: NaN and values outside the window have no
  // unsigned form.
  if (!(k > 0.0f)) {
    return 0;
  }
  // A tiny frac gets here: 1.0f - 1e-9f rounds to 1.0f, so k equals the window size. The last
  // index still lets the window's maximum pass.
  if (k >= static_cast<float>(_window_size)) {
    return _window_size - 1;
  }
  return std::min<uint64_t>(static_cast<uint64_t>(k), _window_size - 1);
}

ComputationPtr QuantileMixing::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("QuantileMixing op expects a single input.");
  }
  return apply(inputs.front());
}

ComputationPtr QuantileMixing::apply(const ComputationPtr& input) {
  // An input of dim 0 records nothing; checkFits refuses it.
  if (_output_dim == 0) {
    _output_dim = input->dim();
  }
  checkFits(*input);
  return Computation::make(shared_from_this(), {input});
}

// Makes the same tests as apply but records no length, so an op that has none yet fails here.
void QuantileMixing::checkInputs(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("QuantileMixing op expects a single input.");
  }
  checkFits(*inputs.front());
}

void QuantileMixing::checkFits(const Computation& input) const {
  uint64_t d = input.dim();
  if (d == 0) {
    throw std::invalid_argument(
        "Cannot apply quantile mixing to input with dim=0.");
  }
  // Window 0 is tested first, since a remainder by zero is undefined. An output dim of 12 passes
  // with window 4, giving 3 windows, and fails with window 5.
  if (_window_size == 0 || _output_dim % _window_size != 0) {
    throw std::invalid_argument(
        "Output dim must be a multiple of window size for QuantileMixing.");
  }
  if (_output_dim != d) {
    throw std::invalid_argument("Cannot apply QuantileMixing with output dim " +
                                std::to_string(_output_dim) +
                                " to input with dim " + std::to_string(d) +
                                ".");
  }
  // Windows are runs of neighbouring positions, which a sparse sample does not store.
  refuseSparseInput(input, "QuantileMixing");
}

namespace {

// Calls visit(p, passes) for every position p of the windows that cover
// `length` values of x, passes telling whether x[p] reaches the value of
// rank k of its window. One scratch buffer serves every window.
template <class F>
void forEachPosition(const float* x, uint64_t length, uint64_t window_size,
                     uint64_t k, F&& visit) {
  std::vector<float> scratch(window_size);
  for (uint64_t b = 0; b + window_size <= length; b += window_size) {
    // The selection reorders its data, so it works on a copy and x keeps its order.
    std::copy_n(x + b, window_size, scratch.begin());
    // NaN sorts below every number, so the selection sees a strict weak
    // order.
    std::nth_element(scratch.begin(), scratch.begin() + k, scratch.end(),
                     [](float u, float v) {
                       return u < v || (std::isnan(u) && !std::isnan(v));
                     });
    const float t = scratch[k];
    for (uint64_t j = 0; j < window_size; j++) {
      // Ties with the threshold all pass, so more than the asked share can survive: [2, 5, 5, 1]
      // with k = 3 gives t = 5 and keeps both fives. A NaN never passes, and if more than k values
      // of a window are NaN, t is NaN too and nothing in that window passes.
      visit(b + j, x[b + j] >= t);
    }
  }
}

}  // namespace

void QuantileMixing::forward(const ComputationList& inputs,
                             const TensorPtr& output, uint32_t index_in_batch,
                             bool /*training*/) {
  const TovelVector& in =
      denseSample(*inputs.at(0), index_in_batch, _output_dim, "QuantileMixing");
  TovelVector& out = output->getVector(index_in_batch);
  if (_window_size == 0) {
    return;
  }
  forEachPosition(in.activations, _output_dim, _window_size, rank(),
                  [&](uint64_t p, bool passes) {
                    // Blocked positions are written as zeros, so nothing from an earlier batch
                    // remains in the windows.
                    out.activations[p] = passes ? in.activations[p] : 0.0f;
                  });
}

void QuantileMixing::backpropagate(const ComputationList& inputs,
                                   const TensorPtr& output,
                                   uint32_t index_in_batch) {
  TovelVector& in =
      denseSample(*inputs.at(0), index_in_batch, _output_dim, "QuantileMixing");
  const TovelVector& out = output->getVector(index_in_batch);
  if (!in.hasGradients() || _window_size == 0) {
    return;
  }
  // No mask is kept from forward; it is worked out again from the input's activations, which must
  // therefore be unchanged since then.
  forEachPosition(in.activations, _output_dim, _window_size, rank(),
                  [&](uint64_t p, bool passes) {
                    if (passes) {
                      // Passing values were copied as they are, so their gradient goes back
                      // unscaled; blocked positions add nothing.
                      in.gradients[p] += out.gradients[p];
                    }
                  });
}

ar::ConstArchivePtr QuantileMixing::toArchive(bool /*with_optimizer*/) const {
  auto map = baseArchive();
  map->set("type", ar::value<std::string>("quantile_mixing"));
  map->set("output_dim", ar::value<uint64_t>(_output_dim));
  map->set("window_size", ar::value<uint64_t>(_window_size));
  map->set("frac", ar::value<float>(_frac));
  return map;
}

void QuantileMixing::summary(std::ostream& summary,
                             const ComputationList& inputs,
                             const Computation& output) const {
  summary << "QuantileMixing(" << name() << "): " << inputs.at(0)->name()
          << " -> " << output.name() << "[window_size=" << _window_size
          << ", frac=" << _frac << "]";
}

void QuantileMixing::save(ar::BinaryOutputArchive& archive) const {
  // No field names are stored, so load has to read the fields in this same order, frac before the
  // two sizes.
  archive(name(), _frac, _output_dim, _window_size);
}

void QuantileMixing::load(ar::BinaryInputArchive& archive) {
  std::string name;
  archive(name, _frac, _output_dim, _window_size);
  // The passes step through windows of window_size values.
  if (_window_size == 0) {
    throw std::invalid_argument("Saved QuantileMixing op " + name +
                                " has window size 0.");
  }
  // Zero is a possible length here, for an op saved before its first apply.
  checkedSampleLength(_output_dim, 1, "QuantileMixing output");
  setName(std::move(name));
}

}  // namespace velmora::tovel

// This string goes into archives as the type's identity, so it has to stay the same even if the
// class is renamed.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::QuantileMixing,
                               "velmora::tovel::QuantileMixing")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op,
                                     velmora::tovel::QuantileMixing)
