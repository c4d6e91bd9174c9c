#pragma once

#include <velmora/core/train/Callback.h>

#include <cstdint>
#include <string>

namespace velmora::tovel::callbacks {

// Lowers the learning rate when a recorded metric stops improving for
// `patience` epochs; after a cut, `cooldown` epochs pass before the next can
// start counting. Records the rate under "learning_rate" at every epoch end.
class ReduceLROnPlateau final : public Callback {
 public:
  ReduceLROnPlateau(std::string metric, uint32_t patience, uint32_t cooldown,
                    float decay_factor, float threshold,
                    bool relative_threshold, bool maximize, float min_lr);

  void onEpochEnd() final;

 private:
  bool improves(float value) const;

  std::string _metric;
  uint32_t _patience;
  uint32_t _cooldown;
  float _decay_factor;
  float _threshold;
  bool _relative_threshold;
  bool _maximize;
  float _min_lr;

  uint32_t _patience_left;
  uint32_t _cooldown_left;
  float _best;
};

}  // namespace velmora::tovel::callbacks
