/*
 * Sets the learning rate at the start of each epoch or each batch. The base class counts steps,
 * asks getNextLR for a rate and writes it to the train state, which must be set before the first
 * event. The linear and multi-step schedules compute from the current rate, so they build on
 * changes made elsewhere, while the cosine schedule keeps its own counter and overwrites whatever
 * rate it finds.
 */
#include <velmora/core/train/LearningRateSchedules.h>

#include <velmora/utils/ParameterCheck.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace velmora::tovel::callbacks {

void LearningRateScheduler::onEpochBegin() {
  // Batch steps count within an epoch, so a batch-level schedule sees step 0 again at the first
  // batch of every epoch.
  _batch_step = 0;
  if (!_batch_level_steps) {
    _train_state->updateLearningRate(
        getNextLR(_epoch_step, _train_state->learningRate()));
  }
  // Raised after use, so the first epoch is step 0.
  _epoch_step++;
}

void LearningRateScheduler::onBatchBegin() {
  if (_batch_level_steps) {
    _train_state->updateLearningRate(
        getNextLR(_batch_step, _train_state->learningRate()));
  }
  _batch_step++;
}

LinearSchedule::LinearSchedule(float start_factor, float end_factor,
                               uint32_t total_iters, bool batch_level_steps)
    : LearningRateScheduler(batch_level_steps),
      _start_factor(start_factor),
      _end_factor(end_factor),
      _total_iters(total_iters) {
  checkScheduleSetting(start_factor, "start_factor");
  checkScheduleSetting(end_factor, "end_factor");
}

float LinearSchedule::getNextLR(uint32_t step, float learning_rate) {
  if (step == 0) {
    // The increment is fixed at step 0 from the rate found then. Factors 1 and 0.5 over 5 steps
    // with a rate of 0.1 give -0.01 per step: 0.1 at step 0 and 0.05 at step 5. With total_iters 0
    // the increment is never added, as step 1 is already past the end.
    _increment = ((_end_factor - _start_factor) * learning_rate) /
                 static_cast<float>(_total_iters);
    return _start_factor * learning_rate;
  }
  if (step <= _total_iters) {
    return learning_rate + _increment;
  }
  return learning_rate;
}

MultiStepLR::MultiStepLR(float gamma, std::vector<uint32_t> milestones,
                         bool batch_level_steps)
    : LearningRateScheduler(batch_level_steps),
      _gamma(gamma),
      _milestones(std::move(milestones)) {
  checkScheduleSetting(gamma, "gamma");
}

float MultiStepLR::getNextLR(uint32_t step, float learning_rate) {
  // The milestones need no sorting, and a repeated one still applies gamma once. With gamma 0.1,
  // milestones {2, 4} and a rate of 1, steps 0 to 4 give 1, 1, 0.1, 0.1, 0.01.
  bool milestone = std::find(_milestones.begin(), _milestones.end(), step) !=
                   _milestones.end();
  return (milestone ? _gamma : 1.0f) * learning_rate;
}

CosineAnnealingWarmRestart::CosineAnnealingWarmRestart(
    float min_lr, float max_lr, uint32_t steps_until_restart,
    uint32_t linear_warmup_steps, uint32_t steps_until_restart_scaling_factor,
    bool batch_level_steps)
    : LearningRateScheduler(batch_level_steps),
      _min_lr(min_lr),
      _max_lr(max_lr),
      _period(steps_until_restart),
      _scaling_factor(steps_until_restart_scaling_factor),
      _warmup_left(linear_warmup_steps) {
  // 0 stays a valid floor.
  checkScheduleSetting(min_lr, "min_lr");
  checkScheduleSetting(max_lr, "max_lr");
  if (max_lr <= min_lr) {
    throw std::invalid_argument(
        "max lr should be greater than min lr in Cosine LR schedule.");
  }
  // The period is a divisor in getNextLR, and a scaling factor of 0 would turn it into 0 after the
  // first cycle.
  if (steps_until_restart == 0 || steps_until_restart_scaling_factor == 0) {
    throw std::invalid_argument(
        "steps_until_restart and steps_until_restart_scaling_factor must be "
        "nonzero.");
  }
}

// Both arguments are ignored: _step carries on across epochs, even with batch-level steps.
float CosineAnnealingWarmRestart::getNextLR(uint32_t, float) {
  float range = _max_lr - _min_lr;
  // _warmup_left keeps the full warmup length as the divisor until warmup ends. Going from 0 to 1
  // in 4 steps gives 0, 0.25, 0.5, 0.75; the maximum then comes from the first cosine step.
  if (_warmup_left != 0) {
    float rate =
        (range * static_cast<float>(_step)) / static_cast<float>(_warmup_left) +
        _min_lr;
    _step++;
    // Zero marks warmup as finished, and _step restarts because the cosine phase uses the same
    // counter.
    if (_step == _warmup_left) {
      _warmup_left = 0;
      _step = 0;
    }
    return rate;
  }

  float fraction = static_cast<float>(_step) / static_cast<float>(_period);
  auto cosine = static_cast<float>(
      std::cos(static_cast<double>(fraction) * 3.141592653589793) + 1.0);
  // The cosine term runs from 2 down towards 0. For rates between 0 and 1 and a period of 4 this
  // gives about 1, 0.85, 0.5, 0.15, then jumps back to 1, so the minimum itself is not reached at
  // the end of a cycle.
  float rate = std::fma(range * 0.5f, cosine, _min_lr);
  _step++;
  if (_step == _period) {
    _step = 0;
    // Saturates: a wrapped product could reach 0, and a period of 0 would
    // make every later rate NaN.
    uint64_t next = static_cast<uint64_t>(_period) * _scaling_factor;
    // With a scaling factor of 2, a period of 4 is followed by 8, then 16; a factor of 1 keeps all
    // cycles equal.
    _period = static_cast<uint32_t>(
        std::min<uint64_t>(next, std::numeric_limits<uint32_t>::max()));
  }
  return rate;
}

}  // namespace velmora::tovel::callbacks
