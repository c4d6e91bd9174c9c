/*
 * Cuts the learning rate after a run of epochs without enough improvement in a metric. Each epoch
 * end compares the latest value with the best so far, updates the patience and cool-down counters,
 * and on a cut writes the new rate to the shared train state. The rate then goes into the history,
 * cut or not.
 */
#include <velmora/core/train/ReduceLROnPlateau.h>

#include <velmora/utils/ParameterCheck.h>

#include <limits>
#include <stdexcept>
#include <utility>

namespace velmora::tovel::callbacks {

ReduceLROnPlateau::ReduceLROnPlateau(std::string metric, uint32_t patience,
                                     uint32_t cooldown, float decay_factor,
                                     float threshold, bool relative_threshold,
                                     bool maximize, float min_lr)
    : _metric(std::move(metric)),
      _patience(patience),
      _cooldown(cooldown),
      _decay_factor(decay_factor),
      _threshold(threshold),
      _relative_threshold(relative_threshold),
      _maximize(maximize),
      _min_lr(min_lr),
      _patience_left(patience),
      // The first `cooldown` epochs count as a cool-down.
      _cooldown_left(cooldown),
      _best(maximize ? 0.0f : std::numeric_limits<float>::max()) {
  if (patience == 0) {
    throw std::invalid_argument("Patience must be > 0.");
  }
  // Written so that NaN fails each test.
  if (!(decay_factor > 0.0f && decay_factor < 1.0f)) {
    throw std::invalid_argument("Decay factor must be in the range (0, 1).");
  }
  if (!(threshold >= 0.0f)) {
    throw std::invalid_argument("Threshold must be >= 0.");
  }
  checkScheduleSetting(min_lr, "min_lr");
}

bool ReduceLROnPlateau::improves(float value) const {
  // The margin is a fraction of the best value or a fixed amount. With best 0.5 and threshold 0.1,
  // maximizing needs more than 0.55 when relative and more than 0.6 otherwise.
  if (_maximize) {
    return _relative_threshold ? value > (_threshold + 1.0f) * _best
                               : value > _best + _threshold;
  }
  return _relative_threshold ? value < (1.0f - _threshold) * _best
                             : value < _best - _threshold;
}

void ReduceLROnPlateau::onEpochEnd() {
  float value = latestMetricValue(_metric);
  if (improves(value)) {
    _best = value;
    _patience_left = _patience;
  } else {
    _patience_left--;
  }

  // Cool-down refills patience after the count above, so those epochs never lead to a cut, though
  // they can still set a new best.
  if (_cooldown_left != 0) {
    _patience_left = _patience;
    _cooldown_left--;
  }

  if (_patience_left == 0) {
    float reduced = _decay_factor * _train_state->learningRate();
    _train_state->updateLearningRate(reduced < _min_lr ? _min_lr : reduced);
    _patience_left = _patience;
    _cooldown_left = _cooldown;
  }

  (*_history)["learning_rate"].push_back(_train_state->learningRate());
}

}  // namespace velmora::tovel::callbacks
