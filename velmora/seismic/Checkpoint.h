#pragma once

#include <velmora/core/train/Callback.h>
#include <velmora/seismic/SeismicBase.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace velmora::tovel::seismic {

// Saves a seismic model as "step_<train steps>" in a directory after every
// batch whose bound engine model has made k * interval - 1 updates. It keeps
// no count of its own, so the numbering runs on across training calls.
class Checkpoint final : public callbacks::Callback {
 public:
  // Validates nothing: an interval of 0 never saves, and the directory is
  // neither checked nor created.
  Checkpoint(std::shared_ptr<SeismicBase> seismic_model,
             const std::string& checkpoint_dir, size_t interval);

  void onBatchEnd() final;

  // The file for the bound model's current step count.
  std::string checkpointPath() const;

 private:
  uint64_t stepCount() const;

  std::shared_ptr<SeismicBase> _seismic_model;
  std::filesystem::path _checkpoint_dir;
  size_t _interval;
};

}  // namespace velmora::tovel::seismic
