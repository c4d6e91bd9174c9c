/*
 * Refuses unusable numeric parameters with std::invalid_argument. Starting rates, running rates
 * and schedule settings each have a float check, a variant that tests a double before narrowing
 * it, and a refuse function holding the message, so both paths word it alike. Starting rates must
 * stay above 0 even as floats, while the other two may be 0.
 */
#include <velmora/utils/ParameterCheck.h>
#include <velmora/utils/FloatText.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmora {

namespace {

// Whether a value narrows to a finite float. Checked before the cast:
// narrowing a double past the float range is undefined.
bool narrowsFinite(double value) {
  // 1e39 is finite as a double but lies past the float maximum of about 3.4e38, so it is refused.
  return std::isfinite(value) &&
         std::fabs(value) <= std::numeric_limits<float>::max();
}

// A positive rate below the smallest float would narrow to 0.
bool positiveFinite(double value) {
  // The order matters: the cast runs only once the range is known to fit. 1e-50 passes the first
  // two tests, becomes 0.0f and fails the third; NaN already fails the first.
  return value > 0.0 && narrowsFinite(value) &&
         static_cast<float>(value) > 0.0f;
}

bool finiteAtLeastZero(double value) {
  // NaN fails the comparison. A tiny value such as 1e-50 is accepted although it narrows to 0,
  // since 0 is allowed here.
  return value >= 0.0 && narrowsFinite(value);
}

// The value as the caller gave it, as Python writes it: floats in their own
// shortest form, so that 0.1f reads 0.1.
template <typename Value>
std::string asText(Value value) {
  return floatText(value);
}

}  // namespace

void checkPositive(uint64_t value, const std::string& name) {
  if (value == 0) {
    throw std::invalid_argument("Invalid parameter: " + name +
                                " must be greater than 0.");
  }
}

void checkLearningRate(float learning_rate) {
  // A float widens to double exactly, so the test made for doubles judges it unchanged.
  if (!positiveFinite(learning_rate)) {
    refuseLearningRate(asText(learning_rate));
  }
}

float narrowLearningRate(double learning_rate) {
  if (!positiveFinite(learning_rate)) {
    refuseLearningRate(asText(learning_rate));
  }
  // Reached only by values that passed, because refuseLearningRate always throws; that keeps this
  // cast within the float range.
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
  // Epoch and batch play no part in the test; they only tell the message where the rate turned
  // bad.
  if (!finiteAtLeastZero(learning_rate)) {
    refuseRunningLearningRate(asText(learning_rate), epoch, batch);
  }
}

float narrowRunningLearningRate(double learning_rate, uint32_t epoch,
                                uint32_t batch) {
  if (!finiteAtLeastZero(learning_rate)) {
    refuseRunningLearningRate(asText(learning_rate), epoch, batch);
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
  if (!finiteAtLeastZero(value)) {
    refuseScheduleSetting(asText(value), name);
  }
}

float narrowScheduleSetting(double value, const std::string& name) {
  if (!finiteAtLeastZero(value)) {
    refuseScheduleSetting(asText(value), name);
  }
  return static_cast<float>(value);
}

void refuseScheduleSetting(const std::string& given, const std::string& name) {
  throw std::invalid_argument("Invalid parameter: " + name +
                              " must be a finite number of at least 0, got " +
                              given + ".");
}

}  // namespace velmora
