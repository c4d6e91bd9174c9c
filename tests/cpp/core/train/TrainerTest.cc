/*
 * Trains tiny networks on generated two-class points and pins down the trainer's callback order,
 * update and validation schedule, exact log and progress-bar text, refused runs, and use of a
 * communicator and an interrupt check. Callbacks and a scripted communicator sit inside the run
 * and note what they see; afterwards the tests compare those notes with the returned history and
 * the model's step and epoch counters. Expected counts follow from points divided by batch size,
 * so changing either number changes the literals too. Stdout capture and logging are process-wide,
 * so helpers set them up and undo them.
 */
#include "core/MessageCases.h"
#include "core/TestOps.h"
#include "core/train/TrainingFixtures.h"

#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/FullyConnectedLayer.h>
#include <velmora/core/train/Trainer.h>
#include <velmora/utils/FloatText.h>
#include <velmora/logging/Logger.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <stdexcept>

namespace velmora::tovel {
namespace {

using testing::CountingMetric;
using testing::expectMessages;
using testing::gaussianBlobs;
using testing::makeClassifier;
using testing::MessageCases;

// Writes every event it sees into a shared log and stops the run at a chosen
// event (counting from 1).
class Recorder final : public callbacks::Callback {
 public:
  // The log is held by reference, not copied, so the vector must outlive the recorder; the tests
  // declare it first.
  explicit Recorder(std::vector<std::string>& log) : _log(log) {}
  void onTrainBegin() final { note("train_begin"); }
  void onTrainEnd() final { note("train_end"); }
  void onEpochBegin() final { note("epoch_begin"); }
  void onEpochEnd() final { note("epoch_end"); }
  void onBatchBegin() final { note("batch_begin"); }
  void onBatchEnd() final { note("batch_end"); }
  void beforeUpdate() final { note("before_update"); }

  std::string stop_at;
  // Counts down in note(), so a recorder that has stopped a run needs this set again before it can
  // stop another at a chosen count.
  uint32_t stop_at_count = 1;

 private:
  void note(const std::string& event) {
    // Logged before the stop is asked for, so the stopping event itself is in the log.
    _log.push_back(event);
    // The && keeps the countdown to matching events: with "batch_end" and 5, the four earlier
    // batch ends only lower the count, and the fifth brings it to 0. A further match wraps the
    // unsigned count to its maximum, so the stop is not asked for again.
    if (event == stop_at && --stop_at_count == 0) {
      getTrainState()->stopTraining();
    }
  }
  std::vector<std::string>& _log;
};

// Validation inside training always draws its bar; keep it out of the test
// output.
struct QuietStdout {
  // Googletest allows one stdout capture at a time, so a test holding this object must not call
  // CaptureStdout itself.
  QuietStdout() { ::testing::internal::CaptureStdout(); }
  // The text is dropped, but the call is needed: it ends the capture. In a destructor it also runs
  // when a test leaves early.
  ~QuietStdout() { ::testing::internal::GetCapturedStdout(); }
};

// Builds the events of one full epoch. With 10 batches and interval 3, "before_update" follows the
// begin of batches 3, 6 and 9; batch 10 closes no interval and gets none.
std::vector<std::string> expectedEpoch(uint32_t batches, uint32_t interval) {
  std::vector<std::string> events = {"epoch_begin"};
  for (uint32_t i = 0; i < batches; i++) {
    events.push_back("batch_begin");
    if ((i + 1) % interval == 0) events.push_back("before_update");
    events.push_back("batch_end");
  }
  events.push_back("epoch_end");
  return events;
}

TEST(Trainer, LearnsTwoGaussianBlobs) {
  QuietStdout quiet;
  // Seeded before the model is built, so that anything construction draws from the seeded
  // generator is covered as well.
  setSeed(7);
  auto model = makeClassifier(2, 2, 32);
  // Large batches keep the number of parallel regions, and so the cost of
  // a busy machine, small.
  auto train_data = gaussianBlobs(2000, 500, 1);
  // Another seed gives fresh points from the same two blobs, so the accuracy below is not measured
  // on the training points.
  auto val_data = gaussianBlobs(500, 500, 2);
  Trainer trainer(model);
  auto history = trainer.trainWithMetricNames(
      train_data, 5, {"loss", "categorical_accuracy"}, val_data,
      {"categorical_accuracy"}, std::nullopt, false, 0.05f, {}, false,
      /* verbose= */ false);

  std::vector<std::string> keys;
  for (const auto& [name, values] : history) {
    keys.push_back(name);
    // One value per epoch, for the validation entries too, since without a step interval
    // validation runs at epoch ends.
    EXPECT_EQ(values.size(), 5u) << name;
  }
  // Sorted so that the comparison does not depend on the order in which the history yields its
  // keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "epoch_times", "train_categorical_accuracy", "train_loss",
                      "val_categorical_accuracy", "val_times"}));
  // The centers lie about 2.83 standard deviations from the line midway between them, so an ideal
  // classifier errs on roughly 0.2% of points; 0.95 leaves a wide margin.
  EXPECT_GE(history.at("val_categorical_accuracy").back(), 0.95f);
  EXPECT_LT(history.at("train_loss").back(), history.at("train_loss").front());
  EXPECT_EQ(model->epochs(), 5u);
  // 2000 points in batches of 500 are 4 batches per epoch, each with its own update.
  EXPECT_EQ(model->trainSteps(), 5u * 4);
}

TEST(Trainer, EventsAndUpdatesOfTenBatchesWithIntervalThree) {
  auto model = makeClassifier(2, 2);
  auto data = gaussianBlobs(40, 4, 3);
  std::vector<std::string> log;
  auto recorder = std::make_shared<Recorder>(log);
  auto metric = std::make_shared<CountingMetric>();
  // The third argument is the update interval. 40 points in batches of 4 give 10 batches, which 3
  // does not divide, so each epoch ends with a batch that belongs to no update.
  Trainer trainer(model, std::nullopt, 3);
  auto history =
      trainer.train(data, 2, {{"train_count", metric}}, std::nullopt, {},
                    std::nullopt, false, 0.01f, {recorder}, false, false);

  std::vector<std::string> expected = {"train_begin"};
  for (int epoch = 0; epoch < 2; epoch++) {
    auto events = expectedEpoch(10, 3);
    expected.insert(expected.end(), events.begin(), events.end());
  }
  expected.push_back("train_end");
  // This comparison fixes where the updates fall. The step count alone could not: an interval
  // carried over from one epoch to the next would also give 20 / 3 = 6 updates, but at other
  // batches.
  EXPECT_EQ(log, expected);
  EXPECT_EQ(model->trainSteps(), 6u);
  // Recorded over batches 3, 6 and 9 of each epoch only; reset per epoch.
  EXPECT_EQ(metric->samples, 2u * 3 * 4);
  // One reset for each of the two epochs, which is why the second epoch's value does not include
  // samples of the first.
  EXPECT_EQ(metric->resets, 2u);
  EXPECT_EQ(history.at("train_count").size(), 2u);

  // No epochs: only the run's own events, and the history as it was.
  log.clear();
  // The result equals the earlier history because a trainer keeps its history across calls to
  // train(); a run without epochs adds nothing to it.
  EXPECT_EQ(trainer.train(data, 0, {}, std::nullopt, {}, std::nullopt, false,
                          0.01f, {recorder}, false, false),
            history);
  EXPECT_EQ(log, (std::vector<std::string>{"train_begin", "train_end"}));
}

// Halves the rate at every batch begin and notes the rate each update used.
class Halving final : public callbacks::Callback {
 public:
  // The op is shared with the model under test, so the callback can read the rate that the op was
  // last updated with.
  explicit Halving(std::shared_ptr<testing::ScaleOp> op) : _op(std::move(op)) {}
  void onBatchBegin() final {
    getTrainState()->updateLearningRate(getTrainState()->learningRate() / 2);
  }
  // Read at batch end, after the batch's update; at batch begin the op would still hold the rate
  // of the batch before.
  void onBatchEnd() final { used.push_back(_op->last_learning_rate); }
  std::vector<float> used;

 private:
  std::shared_ptr<testing::ScaleOp> _op;
};

TEST(Trainer, EachUpdateUsesTheRateOfItsOwnBatch) {
  auto x = Input::make(2);
  auto op = testing::ScaleOp::make(2, testing::nextOpName());
  auto out = op->apply({x});
  auto model = Model::make(
      {x}, {out}, {CategoricalCrossEntropy::make(out, Input::make(2))});
  auto halving = std::make_shared<Halving>(op);
  // Three batches from a starting rate of 0.8: the first begin halves it to 0.4 before the first
  // update, then 0.2 and 0.1 follow. Halving a float of this size is exact, so the values can be
  // compared with ==.
  Trainer(model).train(gaussianBlobs(12, 4, 15), 1, {}, std::nullopt, {},
                       std::nullopt, false, 0.8f, {halving}, false, false);
  EXPECT_EQ(halving->used, (std::vector<float>{0.4f, 0.2f, 0.1f}));
}

TEST(Trainer, StoppingFromCallbacks) {
  QuietStdout quiet;
  // One stop point and what it must leave behind: the updates made by then, and whether the
  // epoch's training metrics reach the history.
  struct Case {
    std::string stop_at;
    uint32_t count;
    uint32_t train_steps;
    bool metrics_appended;
  };
  // A stop takes effect once the current batch is done. Asked for at "epoch_begin", it still lets
  // one batch train, giving 1 step; asked for before the second update, it still lets that update
  // happen, giving 2. At "epoch_end" all 10 batches have run, so only there are the metrics
  // appended.
  for (const Case& c : std::vector<Case>{{"batch_end", 5, 5, false},
                                         {"epoch_begin", 1, 1, false},
                                         {"before_update", 2, 2, false},
                                         {"epoch_end", 1, 10, true}}) {
    // Built anew for each case because the step and epoch counts checked below belong to the model
    // and would add up across cases.
    auto model = makeClassifier(2, 2);
    auto data = gaussianBlobs(40, 4, 4);
    auto val_data = gaussianBlobs(8, 4, 5);
    std::vector<std::string> log;
    auto recorder = std::make_shared<Recorder>(log);
    recorder->stop_at = c.stop_at;
    recorder->stop_at_count = c.count;
    Trainer trainer(model);
    auto history = trainer.train(
        data, 3, {{"train_count", std::make_shared<CountingMetric>()}},
        val_data, {{"val_count", std::make_shared<CountingMetric>()}},
        std::nullopt, false, 0.01f, {recorder}, false, false);

    EXPECT_EQ(model->trainSteps(), c.train_steps) << c.stop_at;
    // An epoch cut short still counts as one, and the other two of the three requested never
    // start.
    EXPECT_EQ(model->epochs(), 1u) << c.stop_at;
    EXPECT_EQ(history.at("epoch_times").size(), 1u) << c.stop_at;
    // count() is used because the key itself is missing when the epoch was cut short; at() would
    // throw.
    EXPECT_EQ(history.count("train_count"), c.metrics_appended ? 1u : 0u);
    // Batches ran since the last validation, so the epoch end validates.
    EXPECT_EQ(history.at("val_times").size(), 1u) << c.stop_at;
    // A stopped run ends with the epoch's event: "train_end" is not sent, unlike in a run that
    // completes.
    EXPECT_EQ(log.back(), "epoch_end") << c.stop_at;
  }
}

TEST(Trainer, ValidationSchedule) {
  QuietStdout quiet;
  struct Case {
    // Without a value, validation happens at epoch ends only.
    std::optional<uint32_t> steps_per_validation;
    bool with_val_data;
    size_t validations;
  };
  // 3 batches per epoch, 2 epochs. Every 2 steps: after batch 2, at the end
  // of epoch 0 (1 step since), after batch 2 of epoch 1 (the counter was
  // reset at the end), at its end.
  for (const Case& c : std::vector<Case>{{2, true, 4},
                                         {1, true, 6},
                                         {std::nullopt, true, 2},
                                         {1, false, 0}}) {
    auto model = makeClassifier(2, 2);
    std::optional<LabeledDataset> val_data;
    if (c.with_val_data) val_data = gaussianBlobs(8, 4, 6);
    Trainer trainer(model);
    auto history =
        trainer.train(gaussianBlobs(12, 4, 7), 2, {}, val_data,
                      {{"val_count", std::make_shared<CountingMetric>()}},
                      c.steps_per_validation, false, 0.01f, {}, false, false);
    // The key may be absent when nothing was validated, and at() on a missing key would throw, so
    // absence is read as 0.
    size_t validations =
        history.count("val_times") ? history.at("val_times").size() : 0;
    EXPECT_EQ(validations, c.validations);
    if (c.validations) {
      EXPECT_EQ(history.at("val_count").size(), c.validations);
    }
  }
}

// Points the process-wide logger at a temporary file for the length of one test, and gives the
// test that file's lines.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; tests within one process
    // share the path in turn.
    _path = (std::filesystem::temp_directory_path() /
             ("velmora_trainer_test_" + std::to_string(::getpid()) + ".log"))
                .string();
    // Removed before the logger opens the path, so lines left by an earlier process with the same
    // id cannot be read as this test's.
    std::filesystem::remove(_path);
    // The pattern "%v" writes the bare message without time or level, which the exact comparisons
    // below depend on.
    logging::setup(false, _path, "info", "%v", 0);
  }
  void TearDown() override {
    // The logger is switched away from the file first, and only then is the file deleted.
    logging::setup(false, "", "off", logging::kDefaultPattern, 0);
    std::filesystem::remove(_path);
  }

  std::vector<std::string> lines() {
    // Without the flush, lines still in the logger's buffer would be missing from what is read.
    logging::flush();
    std::ifstream in(_path);
    std::vector<std::string> out;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    for (std::string line; std::getline(in, line);) {
      // The logger's own line announcing the library version.
      if (line.rfind("velmora ", 0) != 0) out.push_back(line);
    }
    return out;
  }

  std::string _path;
};

// Times vary from run to run; everything else must match byte for byte.
std::string maskTimes(const std::string& line) {
  // Both patterns are anchored at the line's end and demand the exact number format: "time 12 ms"
  // becomes "time # ms" and "time 0.034s" becomes "time #s". A time written in another form stays
  // unmasked and fails the comparison.
  static const std::regex kMillis("time [0-9]+ ms$");
  static const std::regex kSeconds("time [0-9]+\\.[0-9]{3}s$");
  return std::regex_replace(std::regex_replace(line, kMillis, "time # ms"),
                            kSeconds, "time #s");
}

// The text of one redraw, led by a carriage return so that it overwrites the one before. cells
// must not exceed 50: the subtraction is unsigned and would wrap to a huge length.
std::string frame(const std::string& description, uint32_t cells,
                  uint32_t percent) {
  return "\r" + description + ": [" + std::string(cells, '=') +
         std::string(50 - cells, ' ') + "] " + std::to_string(percent) + "%";
}

std::string emptyBar(const std::string& description) {
  return "\r" + description + ": [" + std::string(50, ' ') + "] 0%" +
         std::string(10, ' ');
}

std::string closing(const std::string& description, const std::string& text) {
  // 59 is the length of a full frame after its description: 3 for ": [", 50 cells, 2 for "] " and
  // 4 for "100%". For "train" the width is 64.
  size_t width = description.size() + 59;
  // A shorter text is padded with spaces to cover the whole bar it replaces. The size is compared
  // first because width - text.size() is unsigned and would wrap for a longer text.
  return "\r" + text +
         (text.size() < width ? std::string(width - text.size(), ' ') : "") +
         "\n\n";
}

TEST_F(LogFile, LogLinesAndProgressBarsAreExact) {
  auto model = makeClassifier(2, 2);
  Trainer trainer(model);
  ::testing::internal::CaptureStdout();
  // Two training batches and one validation batch, with metrics of fixed value, so that times are
  // the only part of the output not known beforehand.
  trainer.train(gaussianBlobs(8, 4, 8), 1,
                {{"train_const", std::make_shared<CountingMetric>(0.5f)}},
                gaussianBlobs(4, 4, 9),
                {{"val_const", std::make_shared<CountingMetric>(0.25f)}},
                std::nullopt, false, 0.01f, {}, false, /* verbose= */ true,
                /* logging_interval= */ 1);
  // The capture ends before the ASSERT below, which returns from the test on failure and would
  // otherwise leave stdout captured.
  std::string out = ::testing::internal::GetCapturedStdout();

  auto got = lines();
  // Three lines for each of the 2 batches, then one for the epoch and one for the validation: 2 *
  // 3 + 2 = 8. This is an ASSERT because got[6] and got[7] are indexed further down.
  ASSERT_EQ(got.size(), 8u);
  std::vector<std::string> masked;
  for (const auto& line : got) masked.push_back(maskTimes(line));
  // The update line already shows the raised step count, while train_batches is still the index of
  // the current batch. In the epoch line train_batches is the number of batches instead, so it
  // reads 2.
  EXPECT_EQ(masked, (std::vector<std::string>{
                        "func train_on_batch | epoch 0 | train_steps 0 | "
                        "train_batches 0 | time # ms",
                        "func update_parameter | epoch 0 | train_steps 1 | "
                        "train_batches 0 | time # ms",
                        "train | epoch 0 | train_steps 1 | train_const=0.5 ",
                        "func train_on_batch | epoch 0 | train_steps 1 | "
                        "train_batches 1 | time # ms",
                        "func update_parameter | epoch 0 | train_steps 2 | "
                        "train_batches 1 | time # ms",
                        "train | epoch 0 | train_steps 2 | train_const=0.5 ",
                        "train | epoch 0 | train_steps 2 | train_const=0.5  | "
                        "train_batches 2 | time #s",
                        "validate | epoch 0 | train_steps 2 | val_const=0.25  "
                        "| val_batches 1 | time #s"}));

  // The closing texts use the unmasked lines: the console must show the very line that was logged,
  // with the same measured time. Two batches fill 25 cells each; the single validation batch goes
  // straight to 50.
  EXPECT_EQ(out, emptyBar("train") + frame("train", 25, 50) +
                     frame("train", 50, 100) + closing("train", got[6]) +
                     emptyBar("validate") + frame("validate", 50, 100) +
                     closing("validate", got[7]));
}

TEST_F(LogFile, LoggingIntervals) {
  // Intermediate lines after train steps divisible by the interval; 0 means
  // none at all.
  for (auto [interval, expected] :
       std::vector<std::pair<std::optional<uint32_t>, size_t>>{
           {2, 2}, {0, 0}, {std::nullopt, 0}}) {
    // Each case needs an empty file, or the lines of the case before would be counted again. The
    // second setup follows the removal so that the logger opens a new file.
    logging::setup(false, _path, "info", "%v", 0);
    std::filesystem::remove(_path);
    logging::setup(false, _path, "info", "%v", 0);
    Trainer trainer(makeClassifier(2, 2));
    // 20 points in batches of 4 make 5 steps, so interval 2 logs after steps 2 and 4.
    trainer.train(gaussianBlobs(20, 4, 10), 1, {}, std::nullopt, {},
                  std::nullopt, false, 0.01f, {}, false, false, interval);
    size_t intermediate = 0;
    for (const auto& line : lines()) {
      // The epoch's closing line starts with "train | " as well, but it names train_batches, which
      // tells it apart. The condition adds 0 or 1.
      intermediate += line.rfind("train | ", 0) == 0 &&
                      line.find("train_batches") == std::string::npos;
    }
    EXPECT_EQ(intermediate, expected);
  }
}

TEST(Trainer, RefusedRuns) {
  auto model = makeClassifier(2, 2);
  auto data = gaussianBlobs(12, 4, 11);
  // A copy that loses its last label batch: 3 batches of data against 2 of labels.
  auto unequal = data;
  unequal.second.pop_back();
  std::vector<std::string> other_log;
  auto other = std::make_shared<Recorder>(other_log);
  // A complete run binds the recorder to a different model, which is what makes its use with this
  // test's model an error later.
  Trainer(makeClassifier(2, 2))
      .train(data, 1, {}, std::nullopt, {}, std::nullopt, false, 0.01f, {other},
             false, false);
  // The runs share one model, so a single look at its step count at the end shows that no refused
  // run updated it.
  auto run = [&](uint32_t interval, const LabeledDataset& train_data,
                 const std::optional<LabeledDataset>& val_data = std::nullopt,
                 std::vector<callbacks::CallbackPtr> callbacks = {}) {
    Trainer(model, std::nullopt, interval)
        .train(train_data, 1, {}, val_data, {}, std::nullopt, false, 0.01f,
               callbacks, false, false);
  };

  // 12 points in batches of 4 are 3 batches, so an interval of 4 would never be completed. An
  // empty dataset falls under the same rule even with interval 1.
  expectMessages<std::runtime_error>({
      {[&] { run(4, data); },
       "Error: gradient_update_interval (4) exceeds num_batches (3). Model "
       "parameters will not be updated under this condition."},
      {[&] { run(1, LabeledDataset{}); },
       "Error: gradient_update_interval (1) exceeds num_batches (0). Model "
       "parameters will not be updated under this condition."},
      {[&] { run(1, data, std::nullopt, {other}); },
       "Cannot bind callback to new model."},
  });
  // The zero interval is refused by the constructor, before any call to train(); the other cases
  // are refused by the training call.
  expectMessages<std::invalid_argument>({
      {[&] { Trainer(model, std::nullopt, 0); },
       "gradient_update_interval must be at least 1."},
      {[&] { run(1, unequal); },
       "Data and labels must have same number of batches."},
      {[&] { run(1, data, unequal); },
       "Data and labels must have same number of batches."},
      {[&] {
         Trainer(model).trainWithMetricNames(data, 1, {"accuracy"},
                                             std::nullopt, {}, std::nullopt,
                                             false, 0.01f);
       },
       "Metric 'accuracy' is not yet supported."},
  });
  EXPECT_EQ(model->trainSteps(), 0u);
}

// Sets the rate at one batch (counted over the whole run from 0) and keeps a
// copy of the parameters after every update it saw end.
class SetsRateAt final : public callbacks::Callback {
 public:
  SetsRateAt(uint32_t at, float rate) : _at(at), _rate(rate) {}
  void beforeUpdate() final {
    // The count goes up with each update and is not reset between epochs. With _at = 4 four
    // updates keep the old rate and the fifth gets the new one.
    if (_batches++ == _at) {
      getTrainState()->updateLearningRate(_rate);
    }
  }
  // Overwritten at each batch end. A refused update throws before its batch ends, so kept still
  // holds the weights after the last update that succeeded.
  void onBatchEnd() final { kept = parametersOf(*getModel()); }
  static std::vector<std::vector<float>> parametersOf(Model& model) {
    std::vector<std::vector<float>> copy;
    // The model hands out pointers to its live vectors; copying the values is what keeps a
    // snapshot from changing with later updates.
    for (auto* values : model.parameters()) copy.push_back(*values);
    return copy;
  }
  std::vector<std::vector<float>> kept;

 private:
  uint32_t _at;
  float _rate;
  uint32_t _batches = 0;
};

// A NaN gradient also gives false, because NaN != 0 holds.
bool gradientsAreZero(Model& model) {
  for (auto* values : model.gradients()) {
    for (float value : *values) {
      if (value != 0.0f) return false;
    }
  }
  return true;
}

// An update whose rate is not a finite number of at least 0 is refused
// before it touches a weight, whatever set the rate; the gradients it would
// have applied are dropped, so the model is as its last update left it.
TEST(Trainer, RefusesAnUpdateAtARateThatIsNotFiniteAndAtLeastZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto data = gaussianBlobs(12, 4, 21);  // 3 batches an epoch
  for (float rate : {nan, inf, -1.0f}) {
    // Given to the trainer itself: the first update, after two batches.
    auto model = makeClassifier(2, 2);
    // One normal epoch first, so the model has trained weights to preserve and its epoch counter
    // stands at 1, the epoch named in the message below.
    Trainer(model).train(data, 1, {}, std::nullopt, {}, std::nullopt, false,
                         0.01f, {}, false, false);
    auto before = SetsRateAt::parametersOf(*model);
    expectMessages<std::invalid_argument>(
        {{[&] {
            // With interval 2 the first update comes due at the epoch's second batch, index 1.
            // That is why the message says batch 1.
            Trainer(model, std::nullopt, 2)
                .train(data, 1, {}, std::nullopt, {}, std::nullopt, false, rate,
                       {}, false, false);
          },
          fmt::format("Invalid parameter: learning_rate must be a finite "
                      "number of at least 0, got {} at epoch 1, batch 1.",
                      floatText(rate))}});
    EXPECT_EQ(SetsRateAt::parametersOf(*model), before);
    EXPECT_TRUE(gradientsAreZero(*model));

    // Set by a callback in the second epoch, after four good updates.
    model = makeClassifier(2, 2);
    // Update 4 counted from 0: the first epoch takes 0 to 2, the second epoch's first batch takes
    // 3, and its batch 1 takes 4. The message is therefore the same as in the first half.
    auto setter = std::make_shared<SetsRateAt>(4, rate);
    expectMessages<std::invalid_argument>(
        {{[&] {
            Trainer(model).train(data, 2, {}, std::nullopt, {}, std::nullopt,
                                 false, 0.01f, {setter}, false, false);
          },
          fmt::format("Invalid parameter: learning_rate must be a finite "
                      "number of at least 0, got {} at epoch 1, batch 1.",
                      floatText(rate))}});
    EXPECT_EQ(model->trainSteps(), 4u);
    // Exact equality is meant. It would also fail if a NaN had reached a weight, since NaN equals
    // nothing.
    EXPECT_EQ(SetsRateAt::parametersOf(*model), setter->kept);
    EXPECT_TRUE(gradientsAreZero(*model));
  }
  // 0 is a floor, not a fault: the update runs and changes nothing.
  auto model = makeClassifier(2, 2);
  auto before = SetsRateAt::parametersOf(*model);
  Trainer(model).train(data, 1, {}, std::nullopt, {}, std::nullopt, false, 0.0f,
                       {}, false, false);
  // All three updates are counted although a rate of 0 leaves the weights as they were.
  EXPECT_EQ(model->trainSteps(), 3u);
  EXPECT_EQ(SetsRateAt::parametersOf(*model), before);
}

// Stands in for the other workers: it answers with values chosen by the test and notes how the
// trainer used it.
class FakeComm final : public DistributedComm {
 public:
  void communicate(std::shared_ptr<Model>& model) final {
    exchanges++;
    // Cleared on each exchange, so the flags describe the latest one, with one entry per op of the
    // model.
    dense_during.clear();
    for (const auto& op : model->ops()) {
      dense_during.push_back(op->sparseParameterUpdatesDisabled());
    }
  }
  uint64_t min_num_batches(uint64_t) final { return agreed_batches; }
  std::vector<std::pair<std::string, float>> broadcast_metrics(
      std::vector<std::pair<std::string, float>> local) final {
    // A reply set by the test is returned as it is, which lets a test send malformed answers.
    if (reply) return *reply;
    // 0.125 differs from the 0.5 that the metric computes locally, so finding it in the history
    // proves that the broadcast value was recorded.
    for (auto& pair : local) pair.second = 0.125f;
    return local;
  }
  uint64_t agreed_batches = 4;
  uint32_t exchanges = 0;
  std::vector<bool> dense_during;
  std::optional<std::vector<std::pair<std::string, float>>> reply;
};

std::vector<bool> denseUpdates(const Model& model) {
  std::vector<bool> dense;
  for (const auto& op : model.ops()) {
    dense.push_back(op->sparseParameterUpdatesDisabled());
  }
  return dense;
}

// Averaged gradients reach rows a worker did not touch itself: every op
// updates densely while a communicator takes part, and each op's own setting
// comes back afterwards, after a failed run too.
TEST(Trainer, DistributedTrainingUpdatesDenselyForTheRunOnly) {
  auto model = makeClassifier(2, 2, /*hidden=*/4);
  ASSERT_EQ(model->ops().size(), 2u);
  // Only the first op is switched, so the two start out different. Restoring one common value to
  // both would then be noticed.
  model->ops()[0]->disableSparseParameterUpdates();
  auto data = gaussianBlobs(40, 4, 12);
  auto comm = std::make_shared<FakeComm>();
  auto run = [&] {
    Trainer(model).train(data, 1, {}, std::nullopt, {}, std::nullopt, false,
                         0.01f, {}, false, false, std::nullopt, comm);
  };
  run();
  EXPECT_EQ(comm->dense_during, (std::vector<bool>{true, true}));
  EXPECT_EQ(denseUpdates(*model), (std::vector<bool>{true, false}));
  // Agreeing on 0 batches makes the run fail, to show that the settings come back when an
  // exception ends it.
  comm->agreed_batches = 0;
  EXPECT_THROW(run(), std::runtime_error);
  EXPECT_EQ(denseUpdates(*model), (std::vector<bool>{true, false}));
}

TEST(Trainer, DistributedHooks) {
  auto model = makeClassifier(2, 2);
  auto data = gaussianBlobs(40, 4, 12);
  auto comm = std::make_shared<FakeComm>();
  auto run = [&] {
    return Trainer(model).train(
        data, 1, {{"train_const", std::make_shared<CountingMetric>(0.5f)}},
        std::nullopt, {}, std::nullopt, false, 0.01f, {}, false, false,
        std::nullopt, comm);
  };

  auto history = run();
  // The dataset has 10 batches, but the communicator agreed on 4, and training stops there with
  // one exchange per update.
  EXPECT_EQ(model->trainSteps(), 4u);
  EXPECT_EQ(comm->exchanges, 4u);
  EXPECT_EQ(history.at("train_const"), std::vector<float>{0.125f});

  // Answers from the peers are checked before they are used.
  comm->agreed_batches = 11;
  expectMessages<std::invalid_argument>(
      {{run,
        "min_num_batches returned 11, but it must be between 1 and the number "
        "of batches (10)."}});
  // A count of 0 meets the update-interval check, so both the exception type and the message
  // differ from those for 11.
  comm->agreed_batches = 0;
  expectMessages<std::runtime_error>(
      {{run,
        "Error: gradient_update_interval (1) exceeds num_batches (0). Model "
        "parameters will not be updated under this condition."}});
  EXPECT_EQ(model->trainSteps(), 4u);

  // Back to a valid count, so that the run gets as far as the metric broadcast, where the next two
  // replies are refused.
  comm->agreed_batches = 10;
  comm->reply = std::vector<std::pair<std::string, float>>{};
  expectMessages<std::invalid_argument>(
      {{run, "The number of metric values must match the number of metrics."}});
  comm->reply = std::vector<std::pair<std::string, float>>{{"other", 1.0f}};
  expectMessages<std::invalid_argument>(
      {{run,
        "Cannot replace the value of metric 'other': it is not a metric of "
        "this run, or it is named twice, or it has no value yet."}});
}

TEST(Trainer, InterruptChecks) {
  QuietStdout quiet;
  auto model = makeClassifier(2, 2);
  auto data = gaussianBlobs(12, 4, 13);
  auto val_data = gaussianBlobs(8, 4, 14);
  uint32_t calls = 0;
  Trainer counting(model, std::nullopt, 1, [&] { calls++; });
  counting.train(data, 2, {}, val_data, {}, std::nullopt, false, 0.01f, {},
                 false, false);
  // Per epoch the check runs once for each of 3 training and 2 validation batches, which makes 10
  // calls over two epochs.
  EXPECT_EQ(calls, 2u * (3 + 2));

  // An empty function is no check.
  Trainer empty(model, std::nullopt, 1, std::function<void()>());
  EXPECT_NO_THROW(empty.train(data, 1, {}, std::nullopt, {}, std::nullopt,
                              false, 0.01f, {}, false, false));

  // Throws at its first call. The trainer must let the exception through to the caller.
  Trainer interrupting(model, std::nullopt, 1,
                       [] { throw std::runtime_error("interrupted"); });
  // The two runs above already moved the counter, so the effect of this run is measured relative
  // to it.
  uint32_t steps = model->trainSteps();
  expectMessages<std::runtime_error>(
      {{[&] {
          interrupting.train(data, 1, {}, std::nullopt, {}, std::nullopt, false,
                             0.01f, {}, false, false);
        },
        "interrupted"}});
  // One step more: the check comes after a batch's update, so that first batch is complete when
  // the run ends.
  EXPECT_EQ(model->trainSteps(), steps + 1);
}

TEST(Trainer, FreezesAtItsEpochAndTunesTheRebuildSchedule) {
  setSeed(5);
  auto x = Input::make(2);
  auto fc = FullyConnected::make(100, 2, 0.1f, "softmax");
  auto out = fc->apply(x);
  auto label = Input::make(100);
  auto model =
      Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)}, {},
                  AdamFactory::make());
  // 10 batches of 20: 200 samples, below 100,000, so the rebuild interval is
  // 10 / 20, clamped to 1, and the reconstruction interval 10 / 4 = 2.
  auto data = gaussianBlobs(200, 20, 1);
  // The generated labels have dimension 2 while this layer has 100 outputs, so they are replaced
  // by one-hot labels of dimension 100. Each batch gets ids 0 to 19, unrelated to the inputs;
  // nothing here depends on learning.
  for (auto& labels : data.second) {
    labels[0] = Tensor::fromBatch(
        TovelBatch([&] {
          std::vector<TovelVector> v;
          for (uint32_t i = 0; i < labels[0]->batchSize(); i++) {
            v.push_back(TovelVector::singleElementSparseVector(i % 100, 1));
          }
          return v;
        }()),
        100);
  }

  Trainer trainer(model, /* freeze_hash_tables_epoch= */ 1);
  ::testing::internal::CaptureStdout();
  trainer.train(data, 1, {}, std::nullopt, {}, std::nullopt, false, 0.01f, {},
                /* autotune_rehash_rebuild= */ true, /* verbose= */ false);
  // The first run is the model's epoch 0, one short of the freeze epoch, so the index is still
  // open. The second run continues with epoch 1 and freezes it.
  EXPECT_FALSE(fc->kernel()->indexFrozen());
  EXPECT_EQ(fc->rebuildHashTablesInterval(), 1u);
  EXPECT_EQ(fc->reconstructHashFunctionsInterval(), 2u);
  trainer.train(data, 1, {}, std::nullopt, {}, std::nullopt, false, 0.01f, {},
                false, false);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fc->kernel()->indexFrozen());
}

}  // namespace
}  // namespace velmora::tovel
