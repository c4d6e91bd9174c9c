/*
 * Fills an output with label ids first and then with a circular window over one fixed permutation
 * of the neurons. The window's start is hashed from the bits of the input's first activation, so
 * inputs that share that value start at the same place. The permutation is set at construction or
 * by load, and query only reads it.
 */
#include <velmora/core/sampling/RandomSampler.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/TovelVector.h>
#include <velmora/core/sampling/NeuronOrder.h>
#include <velmora/hashing/HashUtils.h>
#include <algorithm>
#include <cereal/types/base_class.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <cstring>
#include <ostream>
#include <stdexcept>

namespace velmora::tovel {

RandomSampler::RandomSampler(uint32_t dim)
    : _rand_neurons(shuffledNeuronIds(dim)) {}

RandomSampler::RandomSampler(const ar::Archive& archive)
    : _rand_neurons(archive.getAs<std::vector<uint32_t>>("rand_neurons")) {
  // Query copies these ids straight into outputs, so an archived order is checked before the
  // sampler can be used.
  checkIsPermutation(_rand_neurons, "A random sampler's neuron order");
}

void RandomSampler::query(const TovelVector& input, TovelVector& output,
                          const TovelVector* labels) const {
  const uint32_t count = output.len;
  const uint64_t n = _rand_neurons.size();
  checkQueryOutput(output, n);
  uint32_t k = 0;
  // Dense labels carry no ids and are ignored.
  if (labels != nullptr && !labels->isDense() && labels->len > 0) {
    // Labels are cut to the output's length: 5 labels and an output of 3 keep the first 3 labels
    // and add no random neurons.
    k = std::min(labels->len, count);
    std::memcpy(output.active_neurons, labels->active_neurons,
                k * sizeof(uint32_t));
  }
  uint64_t r = count - k;
  // This return also protects the modulo below: an empty order passes the check only when count is
  // 0, and then r is 0 too.
  if (r == 0) {
    return;
  }
  // An input without activations places the window as a zero would.
  uint32_t h = input.len > 0 ? floatBits(input.activations[0]) : 0;
  uint64_t start = hashing::mixStart(h) % n;
  // Since r is at most n, the window wraps at most once. With n = 10, start = 8 and r = 5, first
  // is 2: positions 8 and 9 are copied, then positions 0 to 2 from the front.
  uint64_t first = std::min(n - start, r);
  std::memcpy(output.active_neurons + k, _rand_neurons.data() + start,
              first * sizeof(uint32_t));
  if (first < r) {
    std::memcpy(output.active_neurons + k + first, _rand_neurons.data(),
                (r - first) * sizeof(uint32_t));
  }
}

std::ostream& RandomSampler::summary(std::ostream& summary) const {
  summary << "random";
  return summary;
}

ar::ConstArchivePtr RandomSampler::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("random_sampler"));
  map->set("rand_neurons", ar::value(_rand_neurons));
  return map;
}

void RandomSampler::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::base_class<NeuronIndex>(this), _rand_neurons);
}

void RandomSampler::load(ar::BinaryInputArchive& archive) {
  // The fields must be read in the order save writes them.
  archive(cereal::base_class<NeuronIndex>(this), _rand_neurons);
  checkIsPermutation(_rand_neurons, "A random sampler's neuron order");
}

}  // namespace velmora::tovel

// Cereal stores this name with polymorphic pointers and looks the type up by it on loading, so
// changing it would make existing archives unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::RandomSampler,
                               "velmora::tovel::nn::RandomSampler")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::NeuronIndex,
                                     velmora::tovel::RandomSampler)
