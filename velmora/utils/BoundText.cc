/*
 * Builds the error texts for values out of range: notBelow returns its sentence to the caller,
 * while checkTopK throws.
 */
#include <velmora/utils/BoundText.h>

namespace velmora {

std::string notBelow(std::string_view what, uint64_t value,
                     std::string_view bound, uint64_t size,
                     std::string_view plural) {
  std::string text = std::string(what) + " " + std::to_string(value) +
                     " is not below " + std::string(bound) + " (" +
                     std::to_string(size) + ")";
  // Without this case size - 1 would wrap to the largest uint64_t. For size 5 the text ends in
  // "from 0 to 4."
  if (size == 0) {
    return text + ".";
  }
  return text + ": " + std::string(plural) + " run from 0 to " +
         std::to_string(size - 1) + ".";
}

void checkTopK(std::string_view name, uint64_t top_k, uint64_t least,
               uint64_t most, std::string_view of) {
  // Both ends are allowed. If least exceeds most, no value passes.
  if (top_k < least || top_k > most) {
    throw std::invalid_argument(
        std::string(name) + " must be from " + std::to_string(least) + " to " +
        std::to_string(most) + " (the number of " + std::string(of) +
        "), got " + std::to_string(top_k) + ".");
  }
}

}  // namespace velmora
