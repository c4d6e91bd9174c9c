#pragma once

#include <velmora/core/train/Metric.h>
#include <velmora/core/train/TrainState.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::tovel {

class Model;

namespace callbacks {

// Watches and steers a training run; every event does nothing by default.
// The trainer calls them on its own thread, never inside a parallel loop.
class Callback {
 public:
  virtual void onTrainBegin() {}
  virtual void onTrainEnd() {}
  virtual void onEpochBegin() {}
  virtual void onEpochEnd() {}
  virtual void onBatchBegin() {}
  virtual void onBatchEnd() {}
  virtual void beforeUpdate() {}
  virtual ~Callback() = default;

  // Refuses a model other than the one already bound.
  void setModel(std::shared_ptr<Model> model);
  void setTrainState(TrainStatePtr train_state) {
    _train_state = std::move(train_state);
  }
  void setHistory(MetricHistory history) { _history = std::move(history); }

  const std::shared_ptr<Model>& getModel() const { return _model; }
  const TrainStatePtr& getTrainState() const { return _train_state; }
  std::unordered_map<std::string, std::vector<float>> getHistory() const;

 protected:
  // The latest value recorded under the name; refuses a name the history
  // lacks.
  float latestMetricValue(const std::string& metric) const;

  std::shared_ptr<Model> _model;
  TrainStatePtr _train_state;
  MetricHistory _history;
};

using CallbackPtr = std::shared_ptr<Callback>;

// Binds its callbacks to one run and forwards every event to them in order.
class CallbackList {
 public:
  CallbackList(std::vector<CallbackPtr> callbacks,
               const std::shared_ptr<Model>& model,
               const TrainStatePtr& train_state, const MetricHistory& history);

  void onTrainBegin();
  void onTrainEnd();
  void onEpochBegin();
  void onEpochEnd();
  void onBatchBegin();
  void onBatchEnd();
  void beforeUpdate();

 private:
  std::vector<CallbackPtr> _callbacks;
};

}  // namespace callbacks
}  // namespace velmora::tovel
