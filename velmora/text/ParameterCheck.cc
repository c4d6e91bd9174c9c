/*
 * Refuses unusable parameter values with a message that names the parameter.
 */
#include <velmora/text/ParameterCheck.h>

#include <velmora/utils/Check.h>

#include <cmath>
#include <stdexcept>

namespace velmora {

void checkPositive(uint64_t value, const std::string& name) {
  if (value == 0) {
    throw std::invalid_argument("Invalid parameter: " + name +
                                " must be greater than 0.");
  }
}

void checkLearningRate(float learning_rate) {
  // Both tests are needed: infinity is greater than 0, and negative numbers are finite. nan fails
  // either one.
  checkArgument(std::isfinite(learning_rate) && learning_rate > 0.0f,
                "Invalid parameter: learning_rate must be a positive finite "
                "number, got {}.",
                learning_rate);
}

}  // namespace velmora
