#include <velmora/core/ops/ActivationFunction.h>

#include <stdexcept>

namespace velmora::tovel {

ActivationFunction activationFunctionFromStr(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (lower == "relu") {
    return ActivationFunction::ReLU;
  }
  if (lower == "softmax") {
    return ActivationFunction::Softmax;
  }
  if (lower == "sigmoid") {
    return ActivationFunction::Sigmoid;
  }
  if (lower == "linear") {
    return ActivationFunction::Linear;
  }
  if (lower == "tanh") {
    return ActivationFunction::Tanh;
  }
  throw std::invalid_argument(
      "'" + name +
      "' is not a valid activation function. Supported activation functions: "
      "'relu', 'softmax', 'sigmoid', 'linear', and 'tanh'.");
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
  throw std::logic_error(
      "Invalid activation function passed to activationFunctionToStr.");
}

}  // namespace velmora::tovel
