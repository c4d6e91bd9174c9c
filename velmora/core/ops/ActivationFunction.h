#pragma once

#include <cstdint>
#include <string>

namespace velmora::tovel {

// The codes also appear in older saved layers.
enum class ActivationFunction : uint32_t {
  ReLU = 0,
  Softmax = 1,
  Linear = 2,
  Tanh = 3,
  Sigmoid = 4,
};

// Case-insensitive (ASCII) parse of "relu", "softmax", "sigmoid", "linear",
// "tanh".
ActivationFunction activationFunctionFromStr(const std::string& name);

// The display name ("ReLU", "Softmax", ...), which archives and summaries
// carry and activationFunctionFromStr reads back.
std::string activationFunctionToStr(ActivationFunction activation);

// Lowers ASCII letters only, leaving every other byte alone.
std::string lowerAscii(const std::string& text);

}  // namespace velmora::tovel
