#pragma once

#include <cstdint>
#include <string>

namespace velmora::tovel {

// The numeric values appear in older saved layers; never renumber.
enum class ActivationFunction : uint32_t {
  ReLU = 0,
  Softmax = 1,
  Linear = 2,
  Tanh = 3,
  Sigmoid = 4,
};

// Case-insensitive (ASCII only); anything else is refused, quoted as given.
ActivationFunction activationFunctionFromStr(const std::string& name);

// The numeric value older saved layers store; an unknown code is refused.
ActivationFunction activationFunctionFromCode(uint32_t code);

// The display name ("ReLU", "Softmax", ...), which archives and summaries
// carry and activationFunctionFromStr reads back.
std::string activationFunctionToStr(ActivationFunction activation);

// Lowers ASCII letters only, leaving every other byte alone.
std::string lowerAscii(const std::string& text);

// The factor backpropagation multiplies an output gradient by, from the
// stored output value y.
inline float activationBackwardFactor(ActivationFunction activation, float y) {
  switch (activation) {
    case ActivationFunction::ReLU:
      return y > 0.0f ? 1.0f : 0.0f;
    case ActivationFunction::Tanh:
      return 1.0f - y * y;
    case ActivationFunction::Softmax:
    case ActivationFunction::Linear:
    case ActivationFunction::Sigmoid:
      return 1.0f;
  }
  return 0.0f;
}

}  // namespace velmora::tovel
