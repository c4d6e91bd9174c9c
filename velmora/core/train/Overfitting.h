#pragma once

#include <velmora/core/train/Callback.h>

#include <string>

namespace velmora::tovel::callbacks {

// Stops training once a recorded metric reaches a threshold: at or above it
// when maximizing, at or below it otherwise. Can also freeze the model's hash
// tables as training begins.
class Overfitting final : public Callback {
 public:
  Overfitting(std::string metric, float threshold, bool maximize,
              bool freeze_hash_tables = false);

  void onTrainBegin() final;
  void onEpochEnd() final;

 private:
  std::string _metric;
  float _threshold;
  bool _maximize;
  bool _freeze_hash_tables;
};

}  // namespace velmora::tovel::callbacks
