/*
 * Produces a random permutation of neuron ids and holds the two checks, both throwing
 * std::invalid_argument, that guard neuron selection: one for the output a query writes to, one
 * for an order that was read from storage.
 */
#include <velmora/core/sampling/NeuronOrder.h>

#include <velmora/core/TovelVector.h>
#include <velmora/utils/Random.h>
#include <numeric>
#include <stdexcept>
#include <string>

namespace velmora::tovel {

std::vector<uint32_t> shuffledNeuronIds(uint32_t dim) {
  std::vector<uint32_t> ids(dim);
  std::iota(ids.begin(), ids.end(), 0u);
  Mt19937 gen(randomEngineDraw());
  shuffle(ids, gen);
  return ids;
}

void checkQueryOutput(const TovelVector& output, uint64_t available) {
  if (output.len > available) {
    throw std::invalid_argument("Cannot choose " + std::to_string(output.len) +
                                " active neurons out of " +
                                std::to_string(available) + ".");
  }
  // A zero-length output passes without an id array, since nothing will be written to it.
  if (output.len > 0 && output.active_neurons == nullptr) {
    throw std::invalid_argument(
        "The output of a neuron index query must be sparse.");
  }
}

void checkIsPermutation(const std::vector<uint32_t>& ids, const char* what) {
  std::vector<bool> seen(ids.size(), false);
  for (uint32_t id : ids) {
    // The range test comes first so that seen[id] stays in bounds. As the list has as many entries
    // as there are valid ids, a list without repeats cannot miss one: {0, 2, 2} fails at the
    // second 2.
    if (id >= ids.size() || seen[id]) {
      throw std::invalid_argument(std::string(what) +
                                  " must hold every neuron id exactly once.");
    }
    seen[id] = true;
  }
}

}  // namespace velmora::tovel
