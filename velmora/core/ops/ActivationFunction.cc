/*
 * Converts activation functions between their enum value, their text name and the numeric code
 * found in saved models. Names are lowered before comparison, so the display names written by
 * activationFunctionToStr read back to the same value.
 */
#include <velmora/core/ops/ActivationFunction.h>
#include <velmora/utils/QuotedText.h>

#include <stdexcept>

namespace velmora::tovel {

std::string lowerAscii(const std::string& text) {
  std::string lowered = text;
  for (char& c : lowered) {
    // Compares against the letter range instead of calling std::tolower, so the result does not
    // depend on the locale.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lowered;
}

ActivationFunction activationFunctionFromStr(const std::string& name) {
  std::string lowered = lowerAscii(name);
  if (lowered == "relu") {
    return ActivationFunction::ReLU;
  }
  if (lowered == "softmax") {
    return ActivationFunction::Softmax;
  }
  if (lowered == "sigmoid") {
    return ActivationFunction::Sigmoid;
  }
  if (lowered == "linear") {
    return ActivationFunction::Linear;
  }
  if (lowered == "tanh") {
    return ActivationFunction::Tanh;
  }
  throw std::invalid_argument(
      quotedText(name) +
      " is not a valid activation function. Supported activation functions: "
      "'relu', 'softmax', 'sigmoid', 'linear', and 'tanh'.");
}

ActivationFunction activationFunctionFromCode(uint32_t code) {
  // Relies on the enum running without gaps from 0 to Sigmoid = 4: code 4 is accepted and 5 is
  // refused. An enumerator added after Sigmoid must become the new bound.
  if (code > static_cast<uint32_t>(ActivationFunction::Sigmoid)) {
    throw std::invalid_argument("Unknown activation function code " +
                                std::to_string(code) + " in saved model.");
  }
  return static_cast<ActivationFunction>(code);
}

std::string activationFunctionToStr(ActivationFunction activation) {
  switch (activation) {
    case ActivationFunction::ReLU:
      return "ReLU";
    case ActivationFunction::Softmax:
      return "Softmax";
    case ActivationFunction::Linear:
      return "Linear";
    case ActivationFunction::Tanh:
      return "Tanh";
    case ActivationFunction::Sigmoid:
      return "Sigmoid";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  throw std::logic_error(
      "Invalid activation function passed to activationFunctionToStr.");
}

}  // namespace velmora::tovel
