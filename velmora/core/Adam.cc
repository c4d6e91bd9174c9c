/*
 * Applies Adam steps to a rows x cols parameter matrix and can tell beforehand whether a step
 * would leave any value non-finite. Each update method has makeStep validate the call and pack
 * pointers and constants into a Step, whose lambdas update_loops then runs over the chosen
 * entries. checkUpdate is the optional call before an update: it tries a cheap bound first and
 * computes the step entry by entry only if that fails. A successful proof leaves a momentum bound
 * that the following update takes over, which spares the next check a pass over the moments. The
 * rest saves and restores the moments and settings.
 */
#include <velmora/core/Adam.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/AdamKernel.h>
#include <velmora/core/UpdateLoops.h>
#include <velmora/utils/HugePages.h>

#include <cereal/types/vector.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

namespace velmora::tovel {

std::optional<AdamLegacyState> AdamLegacyState::load(
    ar::BinaryInputArchive& archive) {
  // The leading byte is a null flag: nonzero means that no state follows, so nothing more is read.
  uint8_t absent;
  archive(absent);
  if (absent) {
    return std::nullopt;
  }
  AdamLegacyState state;
  // The stream is positional, so the middle vector has to be read to reach velocity, even though
  // fromMoments makes no use of it.
  archive(state.momentum, state.unused, state.velocity);
  return state;
}

// Zero moments are the starting point the bias corrections assume. With beta1 = 0.9 the first step
// gives a momentum of 0.1 g, and dividing by c1 = 0.1 restores g.
Adam::Adam(uint64_t rows, uint64_t cols, float beta1, float beta2, float eps)
    : _rows(rows), _cols(cols), _beta1(beta1), _beta2(beta2), _eps(eps) {
  uint64_t count = checkedParameterCount(rows, cols);
  assignZerosOnHugePages(_momentum, count);
  assignZerosOnHugePages(_velocity, count);
}

Adam::Adam(std::vector<float>&& momentum, std::vector<float>&& velocity,
           uint64_t rows, uint64_t cols, float beta1, float beta2, float eps)
    : _momentum(std::move(momentum)),
      _velocity(std::move(velocity)),
      _rows(rows),
      _cols(cols),
      _beta1(beta1),
      _beta2(beta2),
      _eps(eps) {
  // Every update indexes the moments by the parameter layout, so they must
  // hold exactly rows x cols values.
  uint64_t count;
  // The product is checked for overflow because a wrapped count could match by accident: 2^32 rows
  // by 2^32 cols wraps to 0 and would accept an empty momentum.
  if (__builtin_mul_overflow(rows, cols, &count) || _momentum.size() != count) {
    throw std::invalid_argument(
        "Size of momentum doesn't match rows and cols.");
  }
  if (_velocity.size() != _momentum.size()) {
    throw std::invalid_argument(
        "Size of momentum and velocity don't match in adam.");
  }
  // Moments read from elsewhere are measured at the first check.
  _bound_known = false;
}

// The arguments of one update, gathered for the kernels. It borrows the vectors' storage, so none
// of them may be resized while it is in use. The lambdas capture this, so the Step must outlive
// them; the update methods keep it in a local until the loop returns.
struct Adam::Step {
  float* params;
  float* grads;
  float* momentum;
  float* velocity;
  float beta1;
  float beta2;
  float eps;
  float lr;
  float c1;
  float c2;

  auto spanUpdate() const {
    return [this](uint64_t begin, uint64_t end) {
      adamSpan(params, grads, momentum, velocity, beta1, beta2, eps, lr, c1,
               c2, begin, end);
    };
  }

  auto listUpdate() const {
    return [this](uint64_t start, const uint64_t* used, uint64_t count) {
      adamList(params, grads, momentum, velocity, beta1, beta2, eps, lr, c1,
               c2, start, used, count);
    };
  }

  auto maskedUpdate() const {
    return [this](uint64_t start, const uint8_t* mask, uint64_t begin,
                  uint64_t end) {
      adamMasked(params, grads, momentum, velocity, beta1, beta2, eps, lr, c1,
                 c2, start, mask, begin, end);
    };
  }
};

// The power and the subtraction are done in double and only the result is narrowed, which keeps
// precision when a beta is close to 1. For 0.9 the result is 0.1 at step 1 and 0.19 at step 2; at
// step 0 it is 0 for any beta.
std::pair<float, float> Adam::corrections(uint32_t train_steps) const {
  float c1 = static_cast<float>(
      1.0 - std::pow(static_cast<double>(_beta1), train_steps));
  float c2 = static_cast<float>(
      1.0 - std::pow(static_cast<double>(_beta2), train_steps));
  return {c1, c2};
}

// Both argument checks come before any member changes, so a rejected call keeps the result of an
// earlier checkUpdate. After them that result is used up: one check serves one update, and a
// second update without a new check makes the next provesFinite measure the moments again.
Adam::Step Adam::makeStep(std::vector<float>& parameters,
                          std::vector<float>& gradients, float learning_rate,
                          uint32_t train_steps) {
  checkUpdateSizes(parameters, gradients, _rows, _cols);
  if (train_steps == 0) {
    // The bias corrections would be 0 and turn every parameter into NaN.
    throw std::invalid_argument("Adam updates need train_steps of at least 1.");
  }
  // An update no check vouched for leaves the bound unknown.
  _bound_known = _checked;
  _momentum_bound = _checked_bound;
  _checked = false;
  auto [c1, c2] = corrections(train_steps);
  return Step{parameters.data(),
              gradients.data(),
              _momentum.data(),
              _velocity.data(),
              _beta1,
              _beta2,
              _eps,
              learning_rate,
              c1,
              c2};
}

// Reads both moments in full. A NaN loses the comparison with largest and would go unnoticed
// there, so finiteness is tracked separately in bad. Empty moments count as finite with a bound of
// 0.
void Adam::measureState() {
  const uint64_t n = _momentum.size();
  const float* m = _momentum.data();
  const float* v = _velocity.data();
  float largest = 0.0f;
  bool bad = false;
#pragma omp parallel for schedule(static) reduction(max : largest) \
    reduction(|| : bad)
  for (uint64_t j = 0; j < n; j++) {
    float a = std::fabs(m[j]);
    bad = bad || !std::isfinite(a) || !std::isfinite(v[j]);
    largest = a > largest ? a : largest;
  }
  _state_finite = !bad;
  _momentum_bound = largest;
  _bound_known = true;
}

// Tries to prove from magnitudes alone that the step stays finite. False means only that there is
// no proof, not that the step would fail. Success has a side effect: it sets _checked and the
// bound that makeStep picks up.
bool Adam::provesFinite(double largest_gradient, float learning_rate,
                        uint32_t train_steps) {
  // The negated comparison also turns away NaN. The square matters because it enters the velocity:
  // 1e19 squared is 1e38 and fits a float, while 2e19 squared is 4e38 and does not. Testing this
  // first avoids measuring the moments for a gradient that fails anyway.
  if (!(largest_gradient <= 3.40282347e38) ||
      !std::isfinite(static_cast<float>(largest_gradient * largest_gradient))) {
    return false;
  }
  if (!_bound_known) {
    measureState();
  }
  // Named rather than bound, as Clang does not capture structured bindings.
  const std::pair<float, float> correction =
      corrections(train_steps == 0 ? 1 : train_steps);
  const float c1 = correction.first, c2 = correction.second;
  // |fma(b1, m - g, g)| <= (|b1| (|m| + |g|) + |g|), each rounding within
  // the margin; the step is at most |m| lr / (eps c1), the square root
  // being at least 0.
  double g = largest_gradient;
  // With beta1 = 0.9, a momentum bound of 0.5 and g = 0.1 this is 0.9 * 0.6 + 0.1 = 0.64, before
  // the margin.
  double next_bound =
      (std::fabs(static_cast<double>(_beta1)) * (_momentum_bound + g) + g) *
      (1.0 + 1e-6);
  // Continuing with 0.64, a rate of 0.001, eps 1e-7 and c1 = 0.1 give about 6.4e4, far under the
  // limit. A zero divisor or a NaN rate yields infinity or NaN, which fails the comparison below.
  double step = next_bound * std::fabs(static_cast<double>(learning_rate)) /
                (static_cast<double>(_eps) * c1) * (1.0 + 1e-6);
  // Below 2^103, half the spacing of floats at the largest one, no step
  // carries a finite parameter out of range.
  bool bounded = _state_finite && _eps > 0.0f && c1 > 0.0f && c2 > 0.0f &&
                 _beta2 >= 0.0f && _beta2 <= 1.0f && step < 0x1p100;
  if (bounded) {
    _checked = true;
    _checked_bound = next_bound;
  }
  return bounded;
}

// Goes from cheap to costly: the kept bound, then a scan of the gradients, then a trial of each
// selected entry. A negative kept_bound skips the first stage. Parameters and moments are only
// read; an empty result means no objection was found.
UpdateCheck Adam::checkUpdate(const std::vector<float>& parameters,
                              const std::vector<float>& gradients,
                              const UpdateSelection& selection,
                              float learning_rate, uint32_t train_steps) {
  checkUpdateSizes(parameters, gradients, _rows, _cols);
  // Dropped at the start, so that a check ending without a proof cannot pass on the bound of an
  // earlier one.
  _checked = false;
  // A bound the backward pass kept mostly proves the step safe without
  // reading the gradients; where it cannot, they are read.
  if (selection.kept_bound >= 0.0f &&
      provesFinite(selection.kept_bound, learning_rate, train_steps)) {
    return {};
  }
  GradientScan scan = scanGradients(gradients.data(), _rows, _cols, selection);
  if (!scan.finite()) {
    return {UpdateCheck::Cause::GradientsNotFinite, scan.largest};
  }
  float largest_square = scan.largest * scan.largest;
  if (!std::isfinite(largest_square)) {
    // That gradient's square would be the new velocity's.
    return {UpdateCheck::Cause::GradientsTooLarge, scan.largest};
  }
  // Second attempt, now with the largest gradient found by the scan, which can succeed where the
  // kept bound was too loose.
  if (provesFinite(scan.largest, learning_rate, train_steps)) {
    return {};
  }
  // Step 0 is treated as 1 here to avoid dividing by a zero correction; makeStep is where it gets
  // rejected.
  const std::pair<float, float> correction =
      corrections(train_steps == 0 ? 1 : train_steps);
  const float c1 = correction.first, c2 = correction.second;
  const float* p = parameters.data();
  const float* grads = gradients.data();
  const float* m = _momentum.data();
  const float* v = _velocity.data();
  float b1 = _beta1, b2 = _beta2, eps = _eps, lr = learning_rate;
  // The bound assumes the worst momentum and gradient meet at a velocity of 0, so failing it
  // proves nothing. Here the new values are worked out per entry without being stored.
  bool finite = allSelectedFinite(_rows, _cols, selection, [&](uint64_t j) {
    AdamValues next = adamValues(p, grads, m, v, b1, b2, eps, lr, c1, c2, j);
    return std::isfinite(next.momentum) && std::isfinite(next.velocity) &&
           std::isfinite(next.parameter);
  });
  if (!finite) {
    // The gradient tests above ensure that the last provesFinite call got as far as the moments,
    // so _state_finite is set by now.
    return {_state_finite ? UpdateCheck::Cause::Rate
                          : UpdateCheck::Cause::StateNotFinite,
            scan.largest};
  }
  // Measured again at the next check.
  return {};
}

void Adam::updateDense(std::vector<float>& parameters,
                       std::vector<float>& gradients, float learning_rate,
                       uint32_t train_steps) {
  Step s = makeStep(parameters, gradients, learning_rate, train_steps);
  update_loops::denseSpans(parameters.size(), s.spanUpdate());
}

void Adam::updateSparseRows(std::vector<float>& parameters,
                            std::vector<float>& gradients,
                            std::vector<bool>& rows_used, float learning_rate,
                            uint32_t train_steps, bool reset_rows_used) {
  Step s = makeStep(parameters, gradients, learning_rate, train_steps);
  update_loops::rowSpans(_rows, _cols, rows_used, s.spanUpdate());
  // Cleared only after the loop, which still needs the flags to find its rows.
  if (reset_rows_used) {
    update_loops::clearRows(rows_used, _rows);
  }
}

void Adam::updateSparseCols(std::vector<float>& parameters,
                            std::vector<float>& gradients,
                            const std::vector<bool>& cols_used,
                            float learning_rate, uint32_t train_steps) {
  Step s = makeStep(parameters, gradients, learning_rate, train_steps);
  // The null pointer stands where updateSparseRowsAndCols passes its row flags: here only the
  // columns restrict the update.
  update_loops::columnLists(_rows, _cols, nullptr, cols_used,
                            s.listUpdate(), s.maskedUpdate());
}

void Adam::updateSparseRowsAndCols(std::vector<float>& parameters,
                                   std::vector<float>& gradients,
                                   const std::vector<bool>& rows_used,
                                   const std::vector<bool>& cols_used,
                                   float learning_rate, uint32_t train_steps) {
  Step s = makeStep(parameters, gradients, learning_rate, train_steps);
  update_loops::columnLists(_rows, _cols, &rows_used, cols_used,
                            s.listUpdate(), s.maskedUpdate());
}

// The keys must stay in step with fromArchive, which looks each of them up except "type".
ar::ConstArchivePtr Adam::toArchive(
    const std::shared_ptr<const Op>& owner) const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("adam")));
  map->set("momentum", ar::ParameterReference::make(_momentum, owner));
  map->set("velocity", ar::ParameterReference::make(_velocity, owner));
  map->set("rows", ar::value<uint64_t>(_rows));
  map->set("cols", ar::value<uint64_t>(_cols));
  map->set("beta1", ar::value(_beta1));
  map->set("beta2", ar::value(_beta2));
  map->set("eps", ar::value(_eps));
  return map;
}

// The moments are moved out of the loaded archive, and the constructor then checks their sizes
// against rows and cols, so a mismatch raises std::invalid_argument.
std::unique_ptr<Adam> Adam::fromArchive(const ar::Archive& archive) {
  auto momentum = archive.get("momentum")->param().moveLoadedParameter();
  auto velocity = archive.get("velocity")->param().moveLoadedParameter();
  uint64_t rows = archive.getAs<uint64_t>("rows");
  uint64_t cols = archive.getAs<uint64_t>("cols");
  float beta1 = archive.getAs<float>("beta1");
  float beta2 = archive.getAs<float>("beta2");
  float eps = archive.getAs<float>("eps");
  return std::unique_ptr<Adam>(new Adam(
      std::move(momentum), std::move(velocity), rows, cols, beta1, beta2, eps));
}

// The legacy state holds no settings, so fixed ones are supplied. Its momentum and velocity are
// moved out, and they are gone from it even if the constructor then rejects their sizes.
std::unique_ptr<Adam> Adam::fromMoments(AdamLegacyState& state, uint64_t rows,
                                        uint64_t cols) {
  return std::unique_ptr<Adam>(new Adam(std::move(state.momentum),
                                        std::move(state.velocity), rows, cols,
                                        0.9f, 0.999f, 1e-7f));
}

OptimizerPtr AdamFactory::makeOptimizer(uint64_t rows, uint64_t cols) const {
  return std::make_unique<Adam>(rows, cols, _beta1, _beta2, _eps);
}

// Stores the settings alone: a factory has no shape or moments, and each optimizer it makes starts
// from zero.
ar::ConstArchivePtr AdamFactory::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("adam")));
  map->set("beta1", ar::value(_beta1));
  map->set("beta2", ar::value(_beta2));
  map->set("eps", ar::value(_eps));
  return map;
}

std::shared_ptr<AdamFactory> AdamFactory::fromArchive(
    const ar::Archive& archive) {
  return std::make_shared<AdamFactory>(archive.getAs<float>("beta1"),
                                       archive.getAs<float>("beta2"),
                                       archive.getAs<float>("eps"));
}

}  // namespace velmora::tovel
