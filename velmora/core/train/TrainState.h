#pragma once

#include <cstdint>
#include <memory>

namespace velmora::tovel {

// The mutable state of one training run that callbacks read and steer.
class TrainState {
 public:
  explicit TrainState(float learning_rate) : _learning_rate(learning_rate) {}

  static std::shared_ptr<TrainState> make(float learning_rate) {
    return std::make_shared<TrainState>(learning_rate);
  }

  float learningRate() const { return _learning_rate; }
  void updateLearningRate(float learning_rate) {
    _learning_rate = learning_rate;
  }

  // Nothing clears the request once made.
  void stopTraining() { _stop = true; }
  bool isTrainingStopped() const { return _stop; }

  // Written only by the trainer.
  uint32_t steps_since_validation = 0;

 private:
  float _learning_rate;
  bool _stop = false;
};

using TrainStatePtr = std::shared_ptr<TrainState>;

}  // namespace velmora::tovel
