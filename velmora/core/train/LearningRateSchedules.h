#pragma once

#include <velmora/core/train/Callback.h>

#include <cstdint>
#include <vector>

namespace velmora::tovel::callbacks {

// Sets the learning rate step by step, once per epoch or once per batch.
// Epoch steps count from 0 over the object's whole life; batch steps count
// the batches of the current epoch.
class LearningRateScheduler : public Callback {
 public:
  void onEpochBegin() final;
  void onBatchBegin() final;

  // The rate for this step, given the current one.
  virtual float getNextLR(uint32_t step, float learning_rate) = 0;

 protected:
  explicit LearningRateScheduler(bool batch_level_steps)
      : _batch_level_steps(batch_level_steps) {}

 private:
  uint32_t _epoch_step = 0;
  uint32_t _batch_step = 0;
  bool _batch_level_steps;
};

// From start_factor × rate, adds an equal share of the way to
// end_factor × rate at each of the next total_iters steps.
class LinearSchedule final : public LearningRateScheduler {
 public:
  LinearSchedule(float start_factor, float end_factor, uint32_t total_iters,
                 bool batch_level_steps);

  float getNextLR(uint32_t step, float learning_rate) final;

 private:
  float _start_factor;
  float _end_factor;
  float _increment = 0.0f;
  uint32_t _total_iters;
};

// Multiplies the rate by gamma at each milestone step.
class MultiStepLR final : public LearningRateScheduler {
 public:
  MultiStepLR(float gamma, std::vector<uint32_t> milestones,
              bool batch_level_steps);

  float getNextLR(uint32_t step, float learning_rate) final;

 private:
  float _gamma;
  std::vector<uint32_t> _milestones;
};

// After an optional linear warm-up from min_lr, falls from max_lr to min_lr
// along half a cosine and restarts, each period `scaling_factor` times the
// one before. Follows its own step count and ignores the current rate.
class CosineAnnealingWarmRestart final : public LearningRateScheduler {
 public:
  CosineAnnealingWarmRestart(float min_lr, float max_lr,
                             uint32_t steps_until_restart,
                             uint32_t linear_warmup_steps,
                             uint32_t steps_until_restart_scaling_factor,
                             bool batch_level_steps);

  float getNextLR(uint32_t step, float learning_rate) final;

 private:
  float _min_lr;
  float _max_lr;
  uint32_t _step = 0;
  uint32_t _period;
  uint32_t _scaling_factor;
  uint32_t _warmup_left;
};

}  // namespace velmora::tovel::callbacks
