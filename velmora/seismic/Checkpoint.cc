/*
 * Saves a model from a training callback, reading the step count off the bound engine model both
 * to decide whether to save and to name the file.
 */
#include <velmora/seismic/Checkpoint.h>

#include <velmora/core/Model.h>

#include <stdexcept>
#include <utility>

namespace velmora::tovel::seismic {

Checkpoint::Checkpoint(std::shared_ptr<SeismicBase> seismic_model,
                       const std::string& checkpoint_dir, size_t interval)
    : _seismic_model(std::move(seismic_model)),
      _checkpoint_dir(checkpoint_dir),
      _interval(interval) {}

uint64_t Checkpoint::stepCount() const {
  if (!_model) {
    throw std::logic_error("The checkpoint callback is not bound to a model.");
  }
  return _model->trainSteps();
}

void Checkpoint::onBatchEnd() {
  uint64_t steps = stepCount();
  // With an interval of 100 this saves at step counts 99, 199 and so on; the zero test comes first
  // because a modulo by 0 is undefined.
  if (_interval == 0 || steps % _interval != _interval - 1) {
    return;
  }
  _seismic_model->save(checkpointPath());
}

std::string Checkpoint::checkpointPath() const {
  return (_checkpoint_dir / ("step_" + std::to_string(stepCount()))).string();
}

}  // namespace velmora::tovel::seismic
