#include <velmora/utils/ParameterCheck.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "(accepted)";
}

std::string rateText(const std::string& value) {
  return "Invalid parameter: learning_rate must be a positive finite number, "
         "got " +
         value + ".";
}

// Rates as given are refused when they narrow to 0 or an infinity, and are
// named in double precision; a float rate is named as that float.
TEST(ParameterCheck, LearningRatesAreCheckedAndNamedAsGiven) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double rate;
    std::string message;
  };
  std::vector<Case> cases = {
      {1e308, rateText("1e+308")}, {1e-46, rateText("1e-46")},
      {-0.01, rateText("-0.01")},  {0.0, rateText("0.0")},
      {-inf, rateText("-inf")},    {1e39, rateText("1e+39")},
      {1e-45, "(accepted)"},       {3e38, "(accepted)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf([&] { narrowLearningRate(c.rate); }), c.message)
        << c.rate;
  }
  EXPECT_EQ(narrowLearningRate(0.25), 0.25f);
  EXPECT_EQ(messageOf([] { checkLearningRate(-0.01f); }), rateText("-0.01"));
  EXPECT_EQ(messageOf([] { refuseLearningRate("True"); }), rateText("True"));
}

// A running rate and a schedule's setting may be 0; they are named with
// where the run is, or by the setting's name.
TEST(ParameterCheck, RunningRatesAndScheduleSettingsMayBeZero) {
  EXPECT_EQ(narrowRunningLearningRate(0.0, 3, 4), 0.0f);
  EXPECT_EQ(narrowRunningLearningRate(1e-46, 3, 4), 0.0f);
  EXPECT_EQ(messageOf([] { narrowRunningLearningRate(1e308, 3, 4); }),
            "Invalid parameter: learning_rate must be a finite number of at "
            "least 0, got 1e+308 at epoch 3, batch 4.");
  EXPECT_EQ(messageOf([] { checkRunningLearningRate(-1.0f, 0, 7); }),
            "Invalid parameter: learning_rate must be a finite number of at "
            "least 0, got -1.0 at epoch 0, batch 7.");
  EXPECT_EQ(narrowScheduleSetting(0.0, "min_lr"), 0.0f);
  EXPECT_EQ(messageOf([] { narrowScheduleSetting(-1e-46, "gamma"); }),
            "Invalid parameter: gamma must be a finite number of at least 0, "
            "got -1e-46.");
  EXPECT_EQ(messageOf([] {
              checkScheduleSetting(std::numeric_limits<float>::quiet_NaN(),
                                   "max_lr");
            }),
            "Invalid parameter: max_lr must be a finite number of at least 0, "
            "got nan.");
}

}  // namespace
}  // namespace velmora
