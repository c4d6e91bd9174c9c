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
  // Refuses a rate that is not a finite number of at least 0, naming it with
  // the epoch and batch of the run: the update that would use it would spoil
  // or reverse every weight it touches. Takes the rate as given, before it
  // is narrowed to float.
  void updateLearningRate(double learning_rate);

  // Nothing clears the request once made.
  void stopTraining() { _stop = true; }
  bool isTrainingStopped() const { return _stop; }

  // Where the run is, for messages: the model's epoch count and the batch of
  // that epoch, counted from 0 as the log lines count them. Written only by
  // the trainer.
  void beginEpoch(uint32_t epoch) {
    _epoch = epoch;
    _batch = 0;
    _batches_begun = 0;
  }
  void beginBatch() { _batch = _batches_begun++; }
  uint32_t epoch() const { return _epoch; }
  uint32_t batch() const { return _batch; }

  // Written only by the trainer.
  uint32_t steps_since_validation = 0;

 private:
  float _learning_rate;
  bool _stop = false;
  uint32_t _epoch = 0;
  uint32_t _batch = 0;
  uint32_t _batches_begun = 0;
};

using TrainStatePtr = std::shared_ptr<TrainState>;

}  // namespace velmora::tovel
