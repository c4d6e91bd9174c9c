#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Refuses a size parameter of 0: "Invalid parameter: <name> must be greater
// than 0.".
void checkPositive(uint64_t value, const std::string& name);

// Refuses a learning rate that is not a positive finite number: a negative
// one trains by ascent, 0 trains nothing, and nan or an infinity spoils every
// weight it touches. "Invalid parameter: learning_rate must be a positive
// finite number, got <value>."
void checkLearningRate(float learning_rate);

}  // namespace velmora
