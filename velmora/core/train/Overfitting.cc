/*
 * Ends a run from the epoch-end hook once the named metric's latest value meets the threshold, and
 * can freeze hash tables before the first epoch.
 */
#include <velmora/core/train/Overfitting.h>

#include <velmora/core/Model.h>

#include <utility>

namespace velmora::tovel::callbacks {

Overfitting::Overfitting(std::string metric, float threshold, bool maximize,
                         bool freeze_hash_tables)
    : _metric(std::move(metric)),
      _threshold(threshold),
      _maximize(maximize),
      _freeze_hash_tables(freeze_hash_tables) {}

void Overfitting::onTrainBegin() {
  if (_freeze_hash_tables) {
    _model->freezeHashTables(/* insert_labels_if_not_found= */ true);
  }
}

void Overfitting::onEpochEnd() {
  float value = latestMetricValue(_metric);
  // Equality counts as reached, while a NaN fails both comparisons and training goes on.
  bool reached = _maximize ? value >= _threshold : value <= _threshold;
  if (reached) {
    _train_state->stopTraining();
  }
}

}  // namespace velmora::tovel::callbacks
