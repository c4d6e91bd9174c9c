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

// The same for a rate as the caller gave it, before it is narrowed to float:
// it is also refused when narrowing would make it 0 or infinite, and the
// message names it as given (1e+308, not inf). Returns the narrowed rate.
float narrowLearningRate(double learning_rate);

// The same message for a value given as a rate that is no number (a bool),
// named by its text.
[[noreturn]] void refuseLearningRate(const std::string& given);

// Refuses the rate of a parameter update that is not a finite number of at
// least 0, whatever set it (a schedule, a callback): "Invalid parameter:
// learning_rate must be a finite number of at least 0, got <value> at epoch
// <epoch>, batch <batch>."
void checkRunningLearningRate(float learning_rate, uint32_t epoch,
                              uint32_t batch);

// The same for a running rate as given, before it is narrowed to float.
float narrowRunningLearningRate(double learning_rate, uint32_t epoch,
                                uint32_t batch);

[[noreturn]] void refuseRunningLearningRate(const std::string& given,
                                            uint32_t epoch, uint32_t batch);

// Refuses a rate or factor of a learning-rate schedule that is not a finite
// number of at least 0: "Invalid parameter: <name> must be a finite number of
// at least 0, got <value>.".
void checkScheduleSetting(float value, const std::string& name);

// The same for a setting as given, before it is narrowed to float.
float narrowScheduleSetting(double value, const std::string& name);

[[noreturn]] void refuseScheduleSetting(const std::string& given,
                                        const std::string& name);

}  // namespace velmora
