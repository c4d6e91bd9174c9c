#include <velmora/core/sampling/NeuronOrder.h>

#include <velmora/core/Random.h>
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

void checkIsPermutation(const std::vector<uint32_t>& ids, const char* what) {
  std::vector<bool> seen(ids.size(), false);
  for (uint32_t id : ids) {
    if (id >= ids.size() || seen[id]) {
      throw std::invalid_argument(std::string(what) +
                                  " must hold every neuron id exactly once.");
    }
    seen[id] = true;
  }
}

}  // namespace velmora::tovel
