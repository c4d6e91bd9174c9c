#pragma once

// Reading metric names, shared by both metric families. Names come from
// users and may be very long, so every pattern is matched by hand in one pass:
// a regular expression engine recurses once per character.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::metric_names {

// Whole-string match of "<prefix>[1-9]\d*".
bool matchesAtK(std::string_view name, std::string_view prefix);

// k of a name matching "<prefix>[1-9]\d*"; nothing when the name does not
// match or k does not fit 32 bits (a wrapped k would be another metric).
std::optional<uint32_t> readAtK(std::string_view name, std::string_view prefix);

// Whole-string match of "f_measure\(0.\d+\)", where "." is any character but
// a line break.
bool matchesFMeasure(std::string_view name);

// Whole-string match of "f(\d+\.?\d*)?_measure\(0\.\d+\)": an optional beta
// and a threshold with a decimal point.
bool matchesBetaFMeasure(std::string_view name);

// The number at the start of the text as the C library reads a float (so
// "0x5" is 5 and reading stops where the number does), whatever the process
// locale. A value beyond the float range, or a nonzero one too small to be a
// normal float, throws std::out_of_range; text without a number throws
// std::invalid_argument.
float readFloat(std::string_view text);

}  // namespace velmora::metric_names
