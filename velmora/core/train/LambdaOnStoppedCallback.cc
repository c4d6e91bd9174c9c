/*
 * Calls the stored function at an epoch's end if a train state is set and reports training as
 * stopped.
 */
#include <velmora/core/train/LambdaOnStoppedCallback.h>

namespace velmora::tovel::callbacks {

void LambdaOnStoppedCallback::onEpochEnd() {
  if (getTrainState() && getTrainState()->isTrainingStopped()) {
    _on_stopped();
  }
}

}  // namespace velmora::tovel::callbacks
