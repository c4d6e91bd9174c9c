#include <velmora/utils/ParameterCheck.h>

#include <velmora/utils/Check.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmora {

namespace {

// Whether a double narrows to a finite float. Checked before the cast:
// narrowing a value past the float range is undefined.
bool narrowsFinite(double value) {
  return std::isfinite(value) &&
         std::fabs(value) <= std::numeric_limits<float>::max();
}

}  // namespace

void checkPositive(uint64_t value, const std::string& name) {
  if (value == 0) {
    throw std::invalid_argument("Invalid parameter: " + name +
                                " must be greater than 0.");
  }
}

void checkLearningRate(float learning_rate) {
  if (!(std::isfinite(learning_rate) && learning_rate > 0.0f)) {
    refuseLearningRate(fmt::format("{}", learning_rate));
  }
}

float narrowLearningRate(double learning_rate) {
  // A rate below the smallest float would narrow to 0.
  if (!(learning_rate > 0.0 && narrowsFinite(learning_rate) &&
        static_cast<float>(learning_rate) > 0.0f)) {
    refuseLearningRate(fmt::format("{}", learning_rate));
  }
  return static_cast<float>(learning_rate);
}

void refuseLearningRate(const std::string& given) {
  throw std::invalid_argument(
      "Invalid parameter: learning_rate must be a positive finite number, "
      "got " +
      given + ".");
}

void checkRunningLearningRate(float learning_rate, uint32_t epoch,
                              uint32_t batch) {
  if (!(std::isfinite(learning_rate) && learning_rate >= 0.0f)) {
    refuseRunningLearningRate(fmt::format("{}", learning_rate), epoch, batch);
  }
}

float narrowRunningLearningRate(double learning_rate, uint32_t epoch,
                                uint32_t batch) {
  if (!(learning_rate >= 0.0 && narrowsFinite(learning_rate))) {
    refuseRunningLearningRate(fmt::format("{}", learning_rate), epoch, batch);
  }
  return static_cast<float>(learning_rate);
}

void refuseRunningLearningRate(const std::string& given, uint32_t epoch,
                               uint32_t batch) {
  throw std::invalid_argument(fmt::format(
      "Invalid parameter: learning_rate must be a finite number of at least "
      "0, got {} at epoch {}, batch {}.",
      given, epoch, batch));
}

void checkScheduleSetting(float value, const std::string& name) {
  checkArgument(std::isfinite(value) && value >= 0.0f,
                "Invalid parameter: {} must be a finite number of at least 0, "
                "got {}.",
                name, value);
}

}  // namespace velmora
