#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora {

// A value past a size the user set, in the user's names: "<what> <value> is
// not below <bound> (<size>): <plural> run from 0 to <size - 1>." ("...
// (<size>)." alone when size is 0), as in "label 300 is not below
// n_target_classes (200): labels run from 0 to 199.".
std::string notBelow(std::string_view what, uint64_t value,
                     std::string_view bound, uint64_t size,
                     std::string_view plural);

// Refuses a count of results to return (the argument `name`, top_k)
// outside [least, most], most being the count of what `of` names ("target
// classes"): "<name> must be from <least> to <most> (the number of <of>),
// got <top_k>.".
void checkTopK(std::string_view name, uint64_t top_k, uint64_t least,
               uint64_t most, std::string_view of);

}  // namespace velmora
