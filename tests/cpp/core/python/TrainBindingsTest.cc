#include "core/python/TrainingDriver.h"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <cmath>
#include <string>
#include <vector>

namespace velmora::python::testing {
namespace {

TEST(TrainBindings, SurfaceAndConstructorArguments) {
  auto g = runTraining(R"(
t = v.tovel.train
cb = t.callbacks
names = sorted(n for n in dir(cb) if not n.startswith('_'))
m = v.driver.make_model()
built = [t.Trainer(m), t.Trainer(m, 0, 4), t.Trainer(m, None, 1),
         t.Trainer(model=m, freeze_hash_tables_epoch=4294967295,
                   gradient_update_interval=4294967295)]
errors = [err(lambda: t.Trainer(m, None, 2.5)),
          err(lambda: t.Trainer(m, -1)),
          err(lambda: t.Trainer(m, None, 4294967296)),
          err(lambda: t.Trainer(m, 1.0)),
          err(lambda: t.Trainer(None)),
          err(lambda: t.Trainer(m, None, 0)),
          err(lambda: t.Trainer(m).train),
          err(lambda: cb.LearningRateScheduler()),
          err(lambda: cb.TrainState()),
          err(lambda: cb.ReduceLROnPlateau("a", patience=0, decay_factor=1.0)),
          err(lambda: cb.ReduceLROnPlateau("a", decay_factor=1.0)),
          err(lambda: cb.ReduceLROnPlateau("a", decay_factor=0.0)),
          err(lambda: cb.ReduceLROnPlateau("a", threshold=-0.1)),
          err(lambda: cb.CosineAnnealingWarmRestart(1.0, 1.0, 4)),
          err(lambda: cb.CosineAnnealingWarmRestart(0.0, 1.0, 0)),
          err(lambda: cb.CosineAnnealingWarmRestart(0.0, 1.0, 4, 0, 0)),
          err(lambda: cb.MultiStepLR(0.5, "ab")),
          err(lambda: cb.LinearLR(total_iters=1.5)),
          err(lambda: setattr(cb.Callback(), "model", None))]
init_doc = t.Trainer.__init__.__doc__
docs = [cb.LinearLR.__init__.__doc__, cb.MultiStepLR.__init__.__doc__,
        cb.CosineAnnealingWarmRestart.__init__.__doc__]
fresh = cb.Callback()
unbound = (fresh.model, fresh.train_state, fresh.history)
bases = [cb.LinearLR.__mro__[1].__name__, cb.Overfitting.__mro__[1].__name__]
)");
  EXPECT_EQ(g["names"].cast<std::vector<std::string>>(),
            (std::vector<std::string>{"Callback", "CosineAnnealingWarmRestart",
                                      "LearningRateScheduler", "LinearLR",
                                      "MultiStepLR", "Overfitting",
                                      "ReduceLROnPlateau", "TrainState"}));
  expectErrors(g["errors"],
               {{"TypeError", ""},
                {"TypeError", ""},
                {"TypeError", ""},
                {"TypeError", ""},
                {"TypeError", ""},
                {"ValueError", "gradient_update_interval must be at least 1."},
                {"AttributeError", ""},
                {"TypeError",
                 "scratch.tovel.train.callbacks."
                 "LearningRateScheduler: No constructor defined!"},
                {"TypeError", ""},
                {"ValueError", "Patience must be > 0."},
                {"ValueError", "Decay factor must be in the range (0, 1)."},
                {"ValueError", "Decay factor must be in the range (0, 1)."},
                {"ValueError", "Threshold must be >= 0."},
                {"ValueError",
                 "max lr should be greater than min lr in Cosine LR schedule."},
                {"ValueError",
                 "steps_until_restart and steps_until_restart_scaling_factor "
                 "must be nonzero."},
                {"ValueError",
                 "steps_until_restart and steps_until_restart_scaling_factor "
                 "must be nonzero."},
                {"TypeError", ""},
                {"TypeError", ""},
                {"AttributeError", ""}});

  auto init_doc = g["init_doc"].cast<std::string>();
  EXPECT_NE(init_doc.find("model: scratch.tovel.nn.Model, "
                          "freeze_hash_tables_epoch: Optional[int] = None, "
                          "gradient_update_interval: int = 1) -> None"),
            std::string::npos)
      << init_doc;
  auto docs = g["docs"].cast<std::vector<std::string>>();
  // The binding layer puts the signature first and a line end after.
  auto endsWith = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() + 1 &&
           text.compare(text.size() - end.size() - 1, end.size(), end) == 0;
  };
  EXPECT_TRUE(endsWith(docs[0],
                       "\n\nLinearLR scheduler changes the learning rate "
                       "linearly by a small multiplicative factor until the "
                       "number of epochs reaches the total iterations.\n"))
      << docs[0];
  EXPECT_TRUE(endsWith(docs[1],
                       "\n\nThe Multi-step learning rate scheduler changesthe "
                       "learning rate by a factor of gamma for every "
                       "milestonespecified in the vector of milestones. \n"))
      << docs[1];
  EXPECT_TRUE(endsWith(docs[2],
                       "steps_until_restart * "
                       "steps_until_restart_scaling_factor"))
      << docs[2];

  auto unbound = g["unbound"].cast<py::tuple>();
  EXPECT_TRUE(unbound[0].is_none());
  EXPECT_TRUE(unbound[1].is_none());
  EXPECT_EQ(py::len(unbound[2]), 0u);
  EXPECT_EQ(g["bases"].cast<std::vector<std::string>>(),
            (std::vector<std::string>{"LearningRateScheduler", "Callback"}));
}

// Rates seen by a recorder listed after the schedule, at every epoch or
// batch begin.
constexpr const char* kRecorder = R"(
cb = v.tovel.train.callbacks
d = v.driver
class Rates(cb.Callback):
    def __init__(self, at_batches):
        super().__init__()
        self.at_batches = at_batches
        self.seen = []
    def on_epoch_begin(self):
        if not self.at_batches:
            self.seen.append(self.train_state.learning_rate)
    def on_batch_begin(self):
        if self.at_batches:
            self.seen.append(self.train_state.learning_rate)

def rates(schedule, epochs, lr, at_batches, batches=1, runs=1):
    rec = Rates(at_batches)
    m = d.make_model()
    for _ in range(runs):
        d.train(v.tovel.train.Trainer(m), epochs, lr, [schedule, rec],
                batches=batches)
    return rec.seen
)";

void expectRates(const py::handle& seen, const std::vector<float>& expected,
                 float tolerance = 1e-6f) {
  auto rates = seen.cast<std::vector<float>>();
  ASSERT_EQ(rates.size(), expected.size());
  for (size_t i = 0; i < rates.size(); i++) {
    EXPECT_NEAR(rates[i], expected[i], tolerance) << "step " << i;
  }
}

TEST(TrainBindings, LearningRateSchedules) {
  auto g = runTraining((std::string(kRecorder) + R"(
linear = rates(cb.LinearLR(), 8, 0.3, False)
linear_none = rates(cb.LinearLR(0.5, 2.0, 0), 3, 0.2, False)
linear_batches = rates(cb.LinearLR(1.0, 2.0, 2, True), 2, 1.0, True, 3)
multistep = rates(cb.MultiStepLR(0.5, [0, 2, 2]), 4, 1.0, False)
# Epoch steps go on across training calls.
multistep_again = rates(cb.MultiStepLR(0.5, [2]), 2, 1.0, False, runs=2)
cosine = rates(cb.CosineAnnealingWarmRestart(0.0, 1.0, 4), 1, 0.01, True, 9)
doubling = rates(cb.CosineAnnealingWarmRestart(0.0, 1.0, 4, 0, 2), 1, 0.01,
                 True, 29)
warm = rates(cb.CosineAnnealingWarmRestart(0.0, 1.0, 4, 2), 1, 0.01, True, 4)
# The period stops growing at the largest count instead of wrapping to 0.
huge = rates(cb.CosineAnnealingWarmRestart(0.0, 1.0, 1, 0, 65536), 1, 0.01,
             True, 5)
)")
                           .c_str());
  expectRates(g["linear"],
              {0.3f, 0.26f, 0.22f, 0.18f, 0.14f, 0.1f, 0.1f, 0.1f});
  expectRates(g["linear_none"], {0.1f, 0.1f, 0.1f});
  // Each epoch's ramp starts from the rate the previous one reached.
  expectRates(g["linear_batches"], {1.0f, 1.5f, 2.0f, 2.0f, 3.0f, 4.0f});
  expectRates(g["multistep"], {0.5f, 0.5f, 0.25f, 0.25f});
  expectRates(g["multistep_again"], {1.0f, 1.0f, 0.5f, 0.5f});

  const float a = 0.8535534f, b = 0.1464466f;
  expectRates(g["cosine"], {1.0f, a, 0.5f, b, 1.0f, a, 0.5f, b, 1.0f});
  std::vector<float> doubling = {1.0f, a, 0.5f, b};
  for (int i = 0; i < 8; i++) {
    doubling.push_back(0.5f + 0.5f * std::cos(3.14159265f * i / 8.0f));
  }
  for (int i = 0; i < 16; i++) {
    doubling.push_back(0.5f + 0.5f * std::cos(3.14159265f * i / 16.0f));
  }
  doubling.push_back(1.0f);
  expectRates(g["doubling"], doubling, 1e-5f);
  expectRates(g["warm"], {0.0f, 0.5f, 1.0f, a});
  auto huge = g["huge"].cast<std::vector<float>>();
  ASSERT_EQ(huge.size(), 5u);
  for (float rate : huge) {
    EXPECT_FALSE(std::isnan(rate));
  }
  EXPECT_EQ(huge[3], 1.0f);  // periods 1, 65536 and 2^32 - 1 all start at 1
  EXPECT_NEAR(huge[4], 1.0f, 1e-6f);
}

TEST(TrainBindings, MetricCallbacks) {
  auto g = runTraining((std::string(kRecorder) + R"(
def plateau_run(callback, epochs, lr=1.0, value=0.5):
    m = d.make_model()
    h = d.train(v.tovel.train.Trainer(m), epochs, lr, [callback], metric=value)
    return h["learning_rate"]

plateau = plateau_run(cb.ReduceLROnPlateau("train_const", patience=2), 4)
cooled = plateau_run(cb.ReduceLROnPlateau("train_const", patience=1,
                                          cooldown=2), 4)
floor = plateau_run(cb.ReduceLROnPlateau("train_const", patience=1,
                                         min_lr=2.0), 2)
minimizing = plateau_run(cb.ReduceLROnPlateau(
    "train_const", patience=1, relative_threshold=False, maximize=False), 2)

def epochs_until_stop(callback, value):
    m = d.make_model()
    d.train(v.tovel.train.Trainer(m), 5, 0.01, [callback], batches=2,
            metric=value)
    return d.epochs(m)

stops = [epochs_until_stop(cb.Overfitting("train_const"), 0.97),
         epochs_until_stop(cb.Overfitting("train_const"), 0.5),
         epochs_until_stop(cb.Overfitting("train_const", 0.6, False), 0.6),
         epochs_until_stop(cb.Overfitting("train_const", 0.4, False), 0.5),
         epochs_until_stop(cb.Overfitting("train_const", 0.4, maximize=True),
                           0.5)]
m = d.make_model()
missing = [err(lambda: d.train(v.tovel.train.Trainer(m), 1, 0.1, [c],
                               metric=0.5))
           for c in (cb.ReduceLROnPlateau("nope"), cb.Overfitting("nope"))]
)")
                           .c_str());
  // 0.5 beats the initial best 0 once; two epochs without improvement cut.
  expectRates(g["plateau"], {1.0f, 1.0f, 0.1f, 0.1f});
  // The cool-down countdown starts full.
  expectRates(g["cooled"], {1.0f, 1.0f, 0.1f, 0.1f});
  expectRates(g["floor"], {1.0f, 2.0f});
  expectRates(g["minimizing"], {1.0f, 0.1f});
  EXPECT_EQ(g["stops"].cast<std::vector<uint32_t>>(),
            (std::vector<uint32_t>{1, 5, 1, 5, 1}));
  const Error missing = {"ValueError", "Unable to find metric: 'nope'."};
  expectErrors(g["missing"], {missing, missing});
}

TEST(TrainBindings, PythonCallbacksSteerTraining) {
  auto g = runTraining(R"(
cb = v.tovel.train.callbacks
d = v.driver
T = v.tovel.train.Trainer

class Log(cb.Callback):
    def __init__(self):
        super().__init__()
        self.events = []
    def on_train_begin(self): self.events.append("train_begin")
    def on_train_end(self): self.events.append("train_end")
    def on_epoch_begin(self): self.events.append("epoch_begin")
    def on_epoch_end(self): self.events.append("epoch_end")
    def on_batch_begin(self): self.events.append("batch_begin")
    def on_batch_end(self): self.events.append("batch_end")
    def before_update(self): self.events.append("before_update")

m = d.make_model()
log = Log()
d.train(T(m, None, 2), 1, 0.01, [cb.Callback(), log], batches=4)
events = log.events
same_model = log.model is m
history_keys = sorted(log.history)
h1 = log.history
h1["added"] = [1.0]
distinct = "added" not in log.history and "added" not in d.train(T(m), 1)

class EpochEnds(cb.Callback):
    count = 0
    def on_epoch_end(self): EpochEnds.count += 1
only = EpochEnds()
d.train(T(m), 3, 0.01, [only], batches=2)
epoch_ends = EpochEnds.count

# A rate set in on_batch_begin drives that batch's update.
class SetRate(cb.Callback):
    def __init__(self, rate):
        super().__init__()
        self.rate = rate
        self.steps = []
    def on_batch_begin(self):
        self.train_state.learning_rate = self.rate
    def before_update(self):
        self.grads = self.model.get_gradients()
        self.before = d.parameters(self.model)
    def on_batch_end(self):
        # Gradients are held in the direction the update moves.
        self.steps.append((d.parameters(self.model) - self.before, self.grads))
sgd = d.make_model()
sgd.change_optimizer(v.tovel.nn.optimizers.SGD())
setter = SetRate(0.5)
d.train(T(sgd), 1, 0.01, [setter], batches=2)
step_ratios = [float(np.max(np.abs(diff - 0.5 * grad)))
               for diff, grad in setter.steps]
moved = [float(np.max(np.abs(diff))) for diff, _ in setter.steps]
class Keep(cb.Callback):
    def on_batch_begin(self):
        self.rate = self.train_state.learning_rate
keep = Keep()
d.train(T(sgd), 1, 0.25, [setter, keep], batches=1)
reused_rate = keep.rate

class StopAtThird(Log):
    def on_batch_end(self):
        super().on_batch_end()
        if self.events.count("batch_end") == 3:
            self.train_state.stop_training()
stopper = StopAtThird()
sm = d.make_model()
d.train(T(sm), 2, 0.01, [stopper], batches=6)
stop_events = stopper.events
stop_steps = (d.train_steps(sm), d.epochs(sm))

class Raises(cb.Callback):
    def on_batch_end(self):
        raise KeyError("from the callback")
    def on_train_end(self):
        raise AssertionError("never reached")
class SuperCall(cb.Callback):
    def on_epoch_end(self):
        super().on_epoch_end()
rm = d.make_model()
other = d.make_model()
bound = Log()
d.train(T(m), 1, 0.01, [bound], batches=1)
fresh_first = Log()
errors = [err(lambda: d.train(T(rm), 1, 0.01, [Raises()])),
          err(lambda: d.train(T(rm), 1, 0.01, [SuperCall()], batches=1)),
          err(lambda: d.train(T(other), 1, 0.01, [fresh_first, bound])),
          err(lambda: setattr(bound, "train_state", None))]
# One update before each raise: on_batch_end and on_epoch_end come after it.
raised_steps = d.train_steps(rm)
first_rebound = fresh_first.model is other and fresh_first.events == []
still_bound = bound.model is m
)");
  std::vector<std::string> epoch = {"epoch_begin"};
  for (int batch = 1; batch <= 4; batch++) {
    epoch.push_back("batch_begin");
    if (batch % 2 == 0) epoch.push_back("before_update");
    epoch.push_back("batch_end");
  }
  epoch.push_back("epoch_end");
  std::vector<std::string> events = {"train_begin"};
  events.insert(events.end(), epoch.begin(), epoch.end());
  events.push_back("train_end");
  EXPECT_EQ(g["events"].cast<std::vector<std::string>>(), events);
  EXPECT_TRUE(g["same_model"].cast<bool>());
  EXPECT_EQ(g["history_keys"].cast<std::vector<std::string>>(),
            std::vector<std::string>{"epoch_times"});
  EXPECT_TRUE(g["distinct"].cast<bool>());
  EXPECT_EQ(g["epoch_ends"].cast<int>(), 3);

  for (float ratio : g["step_ratios"].cast<std::vector<float>>()) {
    EXPECT_LT(ratio, 1e-6f);
  }
  for (float moved : g["moved"].cast<std::vector<float>>()) {
    EXPECT_GT(moved, 1e-4f);
  }
  EXPECT_EQ(g["reused_rate"].cast<float>(), 0.5f);

  // The stop ends the epoch after batch 3; on_epoch_end runs, on_train_end
  // does not, and the epoch counts.
  std::vector<std::string> stopped = {"train_begin", "epoch_begin"};
  for (int batch = 1; batch <= 3; batch++) {
    stopped.push_back("batch_begin");
    stopped.push_back("before_update");
    stopped.push_back("batch_end");
  }
  stopped.push_back("epoch_end");
  EXPECT_EQ(g["stop_events"].cast<std::vector<std::string>>(), stopped);
  EXPECT_EQ((g["stop_steps"].cast<std::pair<uint32_t, uint32_t>>()),
            (std::pair<uint32_t, uint32_t>{3, 1}));

  expectErrors(g["errors"],
               {{"KeyError", "'from the callback'"},
                {"AttributeError", ""},
                {"RuntimeError", "Cannot bind callback to new model."},
                {"AttributeError", ""}});
  EXPECT_EQ(g["raised_steps"].cast<uint32_t>(), 2u);
  EXPECT_TRUE(g["first_rebound"].cast<bool>());
  EXPECT_TRUE(g["still_bound"].cast<bool>());
}

TEST(TrainBindings, SigintEndsTrainingAfterTheBatchInProgress) {
  auto g = runTraining(R"(
d = v.driver
m = d.make_model()
trainer = v.tovel.train.Trainer(m)
try:
    # Native callbacks only: Python code run by a callback would meet the
    # signal first.
    d.train(trainer, 2, 0.01, [d.SignalAtBatch(3)], batches=10)
    interrupted = None
except KeyboardInterrupt as e:
    interrupted = ("KeyboardInterrupt", str(e))
after = (d.train_steps(m), d.epochs(m))
d.train(trainer, 1, 0.01, batches=2)
resumed = (d.train_steps(m), d.epochs(m))
)");
  auto [type, message] = errorOf(g["interrupted"]);
  EXPECT_EQ(type, "KeyboardInterrupt");
  EXPECT_EQ((g["after"].cast<std::pair<uint32_t, uint32_t>>()),
            (std::pair<uint32_t, uint32_t>{3, 0}));
  EXPECT_EQ((g["resumed"].cast<std::pair<uint32_t, uint32_t>>()),
            (std::pair<uint32_t, uint32_t>{5, 1}));
}

TEST(TrainBindings, CommunicationTrampoline) {
  auto g = runTraining(R"(
t = v.tovel.train
d = v.driver

class Comm(t.Communication):
    def __init__(self, log, batches=None, reply=None):
        super().__init__()
        self.log = log
        self.batches = batches
        self.reply = reply
    def min_num_batches(self, n):
        self.log.append(("min", n))
        return n if self.batches is None else self.batches
    def communicate(self, model):
        self.log.append(("communicate", model is m))
        return "ignored"
    def broadcast_metrics(self, pairs):
        self.log.append(("metrics", pairs))
        if self.reply is not None:
            return self.reply(pairs)
        return [(name, 0.25) for name, value in pairs]

class Before(t.callbacks.Callback):
    def __init__(self, log):
        super().__init__()
        self.log = log
    def before_update(self): self.log.append("before_update")
    def on_batch_end(self): self.log.append("batch_end")

m = d.make_model()
log = []
h = d.train(t.Trainer(m, None, 2), 1, 0.01, [Before(log)], Comm(log),
            batches=6, metric=0.5)
exchanged = log
agreed = h["train_const"]

short_log = []
d.train(t.Trainer(m), 1, 0.01, [], Comm(short_log, batches=3), batches=10)
short_steps = d.train_steps(m) - 3

reversed_h = d.train(t.Trainer(m), 1, 0.01, [],
                     Comm([], reply=lambda p: list(reversed(p))), batches=2,
                     metric=0.5)["train_const"][-1]

class NoMetrics(t.Communication):
    def min_num_batches(self, n): return n
    def communicate(self, model): pass
class Float(NoMetrics):
    def min_num_batches(self, n): return 2.0
class Negative(NoMetrics):
    def min_num_batches(self, n): return -1
class Raising(NoMetrics):
    def communicate(self, model): raise ZeroDivisionError("peer lost")

steps = d.train_steps(m)
errors = [err(lambda: d.train(t.Trainer(m), 1, 0.01, [], t.Communication())),
          err(lambda: d.train(t.Trainer(m), 1, 0.01, [], NoMetrics(),
                              batches=2, metric=0.5)),
          err(lambda: d.train(t.Trainer(m), 1, 0.01, [], Float())),
          err(lambda: d.train(t.Trainer(m), 1, 0.01, [], Negative())),
          err(lambda: d.train(t.Trainer(m, None, 4), 1, 0.01, [],
                              Comm([], batches=3))),
          err(lambda: d.train(t.Trainer(m), 1, 0.01, [],
                              Comm([], reply=lambda p: p[1:]), batches=1,
                              metric=0.5)),
          err(lambda: d.train(t.Trainer(m), 1, 0.01, [],
                              Comm([], reply=lambda p: 5), batches=1,
                              metric=0.5)),
          err(lambda: d.train(t.Trainer(m), 1, 0.01, [], Raising()))]
# The four runs that reached an update kept it: NoMetrics twice and the
# short replies once each.
failed_steps = d.train_steps(m) - steps
)");
  auto log = g["exchanged"].cast<py::list>();
  std::vector<std::string> kinds;
  for (const auto& entry : log) {
    if (py::isinstance<py::str>(entry)) {
      kinds.push_back(entry.cast<std::string>());
      continue;
    }
    auto pair = entry.cast<py::tuple>();
    kinds.push_back(pair[0].cast<std::string>());
    if (kinds.back() == "min") {
      EXPECT_EQ(pair[1].cast<int>(), 6);
    } else if (kinds.back() == "communicate") {
      EXPECT_TRUE(pair[1].cast<bool>());
    } else {
      auto sent = pair[1].cast<std::vector<std::pair<std::string, float>>>();
      EXPECT_EQ(
          sent,
          (std::vector<std::pair<std::string, float>>{{"train_const", 0.5f}}));
    }
  }
  std::vector<std::string> expected = {"min"};
  for (int batch = 1; batch <= 6; batch++) {
    if (batch % 2 == 0) {
      expected.push_back("communicate");
      expected.push_back("before_update");
    }
    expected.push_back("batch_end");
  }
  expected.push_back("metrics");
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(g["agreed"].cast<std::vector<float>>(), std::vector<float>{0.25f});
  EXPECT_EQ(g["short_steps"].cast<uint32_t>(), 3u);
  EXPECT_EQ(g["reversed_h"].cast<float>(), 0.5f);

  // A Python result that does not convert names the method and its type.
  const Error bad_count = {
      "TypeError",
      "Communication.min_num_batches must return an integer from 0 to "
      "18446744073709551615."};
  const Error bad_metrics = {
      "TypeError",
      "Communication.broadcast_metrics must return a list of values, each a "
      "pair of a string and a number."};
  expectErrors(
      g["errors"],
      {{"RuntimeError",
        "Tried to call pure virtual function "
        "\"DistributedComm::min_num_batches\""},
       {"RuntimeError",
        "Tried to call pure virtual function "
        "\"DistributedComm::broadcast_metrics\""},
       bad_count,
       bad_count,
       {"RuntimeError",
        "Error: gradient_update_interval (4) exceeds num_batches (3). Model "
        "parameters will not be updated under this condition."},
       {"ValueError",
        "The number of metric values must match the number of metrics."},
       bad_metrics,
       {"ZeroDivisionError", "peer lost"}});
  EXPECT_EQ(g["failed_steps"].cast<uint32_t>(), 4u);
}

}  // namespace
}  // namespace velmora::python::testing
