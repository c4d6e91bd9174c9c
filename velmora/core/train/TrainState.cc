/*
 * Stores a new learning rate; when the narrowing throws, the previous rate stays.
 */
#include <velmora/core/train/TrainState.h>

#include <velmora/utils/ParameterCheck.h>

namespace velmora::tovel {

void TrainState::updateLearningRate(double learning_rate) {
  _learning_rate = narrowRunningLearningRate(learning_rate, _epoch, _batch);
}

}  // namespace velmora::tovel
