/*
 * Ties callbacks to a training run and passes its events on to them. CallbackList hands each
 * callback the model, train state and metric history in its constructor, so all three are in place
 * before an event is forwarded. Events then reach the callbacks in list order, and an exception
 * from one keeps the event from those after it.
 */
#include <velmora/core/train/Callback.h>

#include <stdexcept>

namespace velmora::tovel::callbacks {

void Callback::setModel(std::shared_ptr<Model> model) {
  // Models are compared by pointer. Binding the same model again is allowed, so a callback can
  // serve several runs of one model.
  if (_model && _model != model) {
    throw std::runtime_error("Cannot bind callback to new model.");
  }
  _model = std::move(model);
}

std::unordered_map<std::string, std::vector<float>> Callback::getHistory()
    const {
  // Without a history the result is an empty map; otherwise it is a copy, which the caller can
  // change without affecting the run's history.
  if (!_history) {
    return {};
  }
  return *_history;
}

float Callback::latestMetricValue(const std::string& metric) const {
  if (_history) {
    auto found = _history->find(metric);
    // A metric that is present but has no values yet is treated as missing, because back() on an
    // empty vector is undefined.
    if (found != _history->end() && !found->second.empty()) {
      return found->second.back();
    }
  }
  throw std::invalid_argument("Unable to find metric: '" + metric + "'.");
}

CallbackList::CallbackList(std::vector<CallbackPtr> callbacks,
                           const std::shared_ptr<Model>& model,
                           const TrainStatePtr& train_state,
                           const MetricHistory& history)
    : _callbacks(std::move(callbacks)) {
  for (const auto& callback : _callbacks) {
    // The model goes first because it can be refused; a refused callback then keeps its earlier
    // train state and history.
    callback->setModel(model);
    callback->setTrainState(train_state);
    callback->setHistory(history);
  }
}

void CallbackList::onTrainBegin() {
  for (const auto& c : _callbacks) c->onTrainBegin();
}
void CallbackList::onTrainEnd() {
  for (const auto& c : _callbacks) c->onTrainEnd();
}
void CallbackList::onEpochBegin() {
  for (const auto& c : _callbacks) c->onEpochBegin();
}
void CallbackList::onEpochEnd() {
  for (const auto& c : _callbacks) c->onEpochEnd();
}
void CallbackList::onBatchBegin() {
  for (const auto& c : _callbacks) c->onBatchBegin();
}
void CallbackList::onBatchEnd() {
  for (const auto& c : _callbacks) c->onBatchEnd();
}
void CallbackList::beforeUpdate() {
  for (const auto& c : _callbacks) c->beforeUpdate();
}

}  // namespace velmora::tovel::callbacks
