#include <velmora/automl/BalancingDraw.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace velmora::automl {

void refuseZeroCap(uint64_t max_samples_per_doc) {
  if (max_samples_per_doc == 0) {
    throw std::invalid_argument(
        "The number of balancing samples per document must be at least 1.");
  }
}

uint64_t drawBelow(Mt19937& rng, uint64_t bound) {
  if (bound <= 1) return 0;
  if (bound <= std::numeric_limits<uint32_t>::max()) {
    return uniformBelow(rng, static_cast<uint32_t>(bound));
  }
  // Two draws, rejected above the largest multiple of bound.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() -
                         std::numeric_limits<uint64_t>::max() % bound;
  while (true) {
    uint64_t draw = (static_cast<uint64_t>(rng()) << 32) | rng();
    if (draw < limit) return draw % bound;
  }
}

std::vector<size_t> choosePositions(Mt19937& rng, size_t n, size_t k) {
  std::vector<size_t> chosen;
  chosen.reserve(std::min(n, k));
  size_t remaining = n;
  for (size_t i = 0; i < n && chosen.size() < k; i++, remaining--) {
    if (drawBelow(rng, remaining) < k - chosen.size()) chosen.push_back(i);
  }
  return chosen;
}

}  // namespace velmora::automl
