/*
 * Checks how a CallbackList ties callbacks to a model, a train state and a metric history, and how
 * the Overfitting callback treats hash tables when training begins. Constructing the list does the
 * binding; its hooks then forward to each callback, which reaches the shared objects through its
 * getters.
 */
#include <velmora/core/Model.h>
#include <velmora/core/train/Callback.h>
#include <velmora/core/train/Overfitting.h>

#include "core/train/TrainingFixtures.h"

#include <gtest/gtest.h>

namespace velmora::tovel::callbacks {
namespace {

class Counting final : public Callback {
 public:
  void onEpochBegin() final { epochs++; }
  int epochs = 0;
};

TEST(Callback, BindsToOneModel) {
  auto model = std::make_shared<Model>();
  auto other = std::make_shared<Model>();
  auto state = TrainState::make(0.5f);
  MetricHistory history =
      std::make_shared<std::unordered_map<std::string, std::vector<float>>>();
  (*history)["train_loss"] = {1.0f};

  auto counting = std::make_shared<Counting>();
  CallbackList list({counting, std::make_shared<Callback>()}, model, state,
                    history);
  list.onEpochBegin();
  // Counting does not override this hook, so the epoch count must stay at 1.
  list.onBatchEnd();
  EXPECT_EQ(counting->epochs, 1);
  EXPECT_EQ(counting->getModel(), model);
  EXPECT_EQ(counting->getHistory().at("train_loss"), std::vector<float>{1.0f});
  // The callback holds the caller's state, not a copy, so the new rate is visible through the
  // original pointer.
  counting->getTrainState()->updateLearningRate(0.25f);
  EXPECT_EQ(state->learningRate(), 0.25f);

  // Binding again to the same model is allowed, even with another train state; only a different
  // model is refused.
  CallbackList again({counting}, model, TrainState::make(1.0f), history);
  try {
    CallbackList({counting}, other, state, history);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot bind callback to new model.");
  }
  EXPECT_EQ(counting->getModel(), model);
}

// Hash tables are frozen as training begins only when the native caller asks.
TEST(Callback, OverfittingFreezesOnlyWhenAsked) {
  for (bool freeze : {false, true}) {
    // A sparsity of 0.1 gives the layer a neuron index, without which there would be nothing to
    // freeze.
    auto x = Input::make(2);
    auto fc = FullyConnected::make(100, 2, 0.1f, "softmax");
    auto out = fc->apply(x);
    auto label = Input::make(100);
    auto model =
        Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)}, {},
                    AdamFactory::make());
    auto history =
        std::make_shared<std::unordered_map<std::string, std::vector<float>>>();
    CallbackList list({std::make_shared<Overfitting>("m", 0.5f, true, freeze)},
                      model, TrainState::make(0.1f), history);
    list.onTrainBegin();
    EXPECT_EQ(fc->kernel()->indexFrozen(), freeze);
  }
}

}  // namespace
}  // namespace velmora::tovel::callbacks
