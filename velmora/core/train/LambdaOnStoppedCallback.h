#pragma once

#include <velmora/core/train/Callback.h>

#include <functional>

namespace velmora::tovel::callbacks {

// Tells its owner, at the end of an epoch, that a callback asked the run to
// stop, so a caller that runs several trainings in a row can stop them all.
class LambdaOnStoppedCallback final : public Callback {
 public:
  explicit LambdaOnStoppedCallback(std::function<void()> on_stopped)
      : _on_stopped(std::move(on_stopped)) {}

  void onEpochEnd() final;

 private:
  std::function<void()> _on_stopped;
};

}  // namespace velmora::tovel::callbacks
