#include "core/python/TrainingDriver.h"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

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
            (std::vector<std::string>{
                "Callback", "CosineAnnealingWarmRestart",
                "LearningRateScheduler", "LinearLR", "MultiStepLR",
                "Overfitting", "ReduceLROnPlateau", "TrainState"}));
  expectErrors(g["errors"],
               {{"TypeError", ""},
                {"TypeError", ""},
                {"TypeError", ""},
                {"TypeError", ""},
                {"TypeError", ""},
                {"ValueError", "gradient_update_interval must be at least 1."},
                {"AttributeError", ""},
                {"TypeError", "scratch.tovel.train.callbacks."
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
  EXPECT_TRUE(endsWith(docs[2], "steps_until_restart * "
                                "steps_until_restart_scaling_factor"))
      << docs[2];

  auto unbound = g["unbound"].cast<py::tuple>();
  EXPECT_TRUE(unbound[0].is_none());
  EXPECT_TRUE(unbound[1].is_none());
  EXPECT_EQ(py::len(unbound[2]), 0u);
  EXPECT_EQ(g["bases"].cast<std::vector<std::string>>(),
            (std::vector<std::string>{"LearningRateScheduler", "Callback"}));
}

}  // namespace
}  // namespace velmora::python::testing
