/*
 * Applies plain gradient steps to one parameter array and predicts beforehand whether such a step
 * would stay finite. The four update forms differ only in which elements they visit: each builds
 * one Step, which checks the array sizes, and passes it to a loop from update_loops. checkUpdate
 * goes from cheap to costly, trying a kept bound, then a scan of the gradients, then a trial
 * computation of the step. Its arithmetic must stay the same as Step's, or its answer would no
 * longer describe the update.
 */
#include <velmora/core/SGD.h>

#include <velmora/core/UpdateLoops.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace velmora::tovel {

SGD::SGD(uint64_t rows, uint64_t cols, std::optional<float> grad_clip)
    : _rows(rows), _cols(cols), _grad_clip(grad_clip) {
  // Called for its exception only: later code multiplies rows by cols without checking for
  // overflow.
  checkedParameterCount(rows, cols);
}

namespace {

float clamped(float g, bool clip, float clip_value) {
  if (clip) {
    // A NaN fails both comparisons and passes through unchanged, so clipping does not hide it.
    g = g < -clip_value ? -clip_value : (g > clip_value ? clip_value : g);
  }
  return g;
}

}  // namespace

// Holds raw pointers into the caller's vectors, so neither vector may be resized while a Step is
// in use. A call touches element j alone, which lets calls for different j run in parallel.
struct SGD::Step {
  float* params;
  float* grads;
  float lr;
  bool clip;
  float clip_value;

  void operator()(uint64_t j) const {
    // With parameter 1, gradient 4, clip 1 and rate 0.5, the gradient is clamped to 1 and the
    // parameter becomes 1.5.
    params[j] = std::fma(clamped(grads[j], clip, clip_value), lr, params[j]);
    // Cleared after the line above has read it; elements the loop does not visit keep their
    // gradients.
    grads[j] = 0.0f;
  }
};

SGD::Step SGD::makeStep(std::vector<float>& parameters,
                        std::vector<float>& gradients,
                        float learning_rate) const {
  checkUpdateSizes(parameters, gradients, _rows, _cols);
  // The 0 used when there is no clip value is never applied, because clip is then false.
  return Step{parameters.data(), gradients.data(), learning_rate,
              _grad_clip.has_value(), _grad_clip.value_or(0.0f)};
}

UpdateCheck SGD::checkUpdate(const std::vector<float>& parameters,
                             const std::vector<float>& gradients,
                             const UpdateSelection& selection,
                             float learning_rate, uint32_t train_steps) {
  (void)train_steps;
  checkUpdateSizes(parameters, gradients, _rows, _cols);
  // The multiply-add rounds once: below 2^103 past the largest float it
  // rounds back to it.
  auto proves_finite = [&](double largest) {
    // Worked in double, where the product of two finite floats cannot overflow.
    double g = largest;
    if (_grad_clip) {
      double clip = std::fabs(static_cast<double>(*_grad_clip));
      // With a negative clip the clamp can enlarge a gradient: for clip -1, a gradient of 0.5 is
      // below 1 and becomes 1. The larger of the two sizes is therefore the bound.
      g = *_grad_clip >= 0.0f ? std::min(g, clip) : std::max(g, clip);
    }
    // The limit is 8 times below 2^103, which leaves room for rounding in this product. A NaN rate
    // makes the comparison false, so nothing is proved and the slower checks decide.
    return g * std::fabs(static_cast<double>(learning_rate)) < 0x1p100;
  };
  // A bound the backward pass kept mostly proves the step safe without
  // reading the gradients.
  if (selection.kept_bound >= 0.0f && selection.kept_bound <= 3.40282347e38f &&
      proves_finite(selection.kept_bound)) {
    // A negative or NaN kept bound fails the first comparison and an infinite one the second, so
    // those cases go on to the scan.
    return {};
  }
  GradientScan scan = scanGradients(gradients.data(), _rows, _cols, selection);
  // A clamp would make an infinite gradient finite, but not the data or the
  // model that gave it.
  if (!scan.finite()) {
    return {UpdateCheck::Cause::GradientsNotFinite, scan.largest};
  }
  if (proves_finite(scan.largest)) {
    return {};
  }
  const float* p = parameters.data();
  const float* grads = gradients.data();
  bool clip = _grad_clip.has_value();
  float clip_value = _grad_clip.value_or(0.0f);
  // The parameters are read only here. A step of 2^120 is not proved by the limit above, yet added
  // to a parameter of 1 it stays finite and is accepted.
  bool finite = allSelectedFinite(_rows, _cols, selection, [&](uint64_t j) {
    return std::isfinite(
        std::fma(clamped(grads[j], clip, clip_value), learning_rate, p[j]));
  });
  if (!finite) {
    return {UpdateCheck::Cause::Rate, scan.largest};
  }
  return {};
}

void SGD::updateDense(std::vector<float>& parameters,
                      std::vector<float>& gradients, float learning_rate,
                      uint32_t train_steps) {
  (void)train_steps;
  // The arguments are evaluated before the loop starts, so makeStep has refused wrong sizes before
  // any element is written.
  update_loops::dense(parameters.size(),
                      makeStep(parameters, gradients, learning_rate));
}

void SGD::updateSparseRows(std::vector<float>& parameters,
                           std::vector<float>& gradients,
                           std::vector<bool>& rows_used, float learning_rate,
                           uint32_t train_steps, bool reset_rows_used) {
  (void)train_steps;
  update_loops::rows(_rows, _cols, rows_used,
                     makeStep(parameters, gradients, learning_rate));
  // The bits are cleared after the loop because the loop selects its rows by them.
  if (reset_rows_used) {
    update_loops::clearRows(rows_used, _rows);
  }
}

void SGD::updateSparseCols(std::vector<float>& parameters,
                           std::vector<float>& gradients,
                           const std::vector<bool>& cols_used,
                           float learning_rate, uint32_t train_steps) {
  (void)train_steps;
  update_loops::cols(_rows, _cols, cols_used,
                     makeStep(parameters, gradients, learning_rate));
}

void SGD::updateSparseRowsAndCols(std::vector<float>& parameters,
                                  std::vector<float>& gradients,
                                  const std::vector<bool>& rows_used,
                                  const std::vector<bool>& cols_used,
                                  float learning_rate, uint32_t train_steps) {
  (void)train_steps;
  update_loops::rowsAndCols(_rows, _cols, rows_used, cols_used,
                            makeStep(parameters, gradients, learning_rate));
}

ar::ConstArchivePtr SGD::toArchive(
    const std::shared_ptr<const Op>& owner) const {
  (void)owner;
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("sgd")));
  map->set("rows", ar::value<uint64_t>(_rows));
  map->set("cols", ar::value<uint64_t>(_cols));
  // The key is left out when there is no clip, and getOpt in fromArchive turns its absence back
  // into an empty optional.
  if (_grad_clip) {
    map->set("grad_clip", ar::value(*_grad_clip));
  }
  return map;
}

std::unique_ptr<SGD> SGD::fromArchive(const ar::Archive& archive) {
  // Going through the constructor checks a loaded shape just like a new one.
  return std::make_unique<SGD>(archive.getAs<uint64_t>("rows"),
                               archive.getAs<uint64_t>("cols"),
                               archive.getOpt<float>("grad_clip"));
}

OptimizerPtr SGDFactory::makeOptimizer(uint64_t rows, uint64_t cols) const {
  return std::make_unique<SGD>(rows, cols, _grad_clip);
}

ar::ConstArchivePtr SGDFactory::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("sgd")));
  if (_grad_clip) {
    map->set("grad_clip", ar::value(*_grad_clip));
  }
  return map;
}

std::shared_ptr<SGDFactory> SGDFactory::fromArchive(
    const ar::Archive& archive) {
  return std::make_shared<SGDFactory>(archive.getOpt<float>("grad_clip"));
}

}  // namespace velmora::tovel
