#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velmora::search {

// A class sequence and its cost: the negative natural logarithms of its
// probabilities and transitions, summed in single precision; lower is better.
using ScoredSequence = std::pair<std::vector<uint32_t>, float>;
using BeamList = std::vector<ScoredSequence>;

// The most likely class sequences of one row: `probabilities` holds
// [steps][classes], `transitions` [classes][classes] (from a class at one
// step to a class at the next), both row-major. Returns min(beam_size,
// classes^steps) sequences, lowest cost first. Zero probabilities give
// infinite costs, which rank after all others; a value that is negative or
// not finite is refused (std::invalid_argument), as its cost would be NaN or
// minus infinity and no order of such costs is an answer.
BeamList beamSearch(const float* probabilities, uint32_t steps,
                    uint32_t classes, const float* transitions,
                    uint32_t beam_size);

// The batch: probabilities of shape [batch, steps, classes] and transitions
// of shape [classes, classes], both C-contiguous; one beam list per row, the
// rows in parallel. The shapes and the values are checked before any work.
std::vector<BeamList> beam_search(const float* probabilities,
                                  const std::vector<size_t>& probability_shape,
                                  const float* transitions,
                                  const std::vector<size_t>& transition_shape,
                                  uint32_t beam_size);

}  // namespace velmora::search
