/*
 * Picks active buckets for a layer from a shared MACH index and saves or restores that link. A
 * query starts from the non-empty buckets, fills any shortfall with a run whose start depends on
 * the input, and writes exactly as many ids as the output holds. The constructor and the binary
 * load both refuse a null index, so the other methods dereference it unchecked.
 */
#include <velmora/core/sampling/MachNeuronIndex.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/TovelVector.h>
#include <velmora/core/sampling/NeuronOrder.h>
#include <velmora/utils/Random.h>
#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <ostream>
#include <stdexcept>
#include <unordered_set>

namespace velmora::tovel {

MachNeuronIndex::MachNeuronIndex(
    std::shared_ptr<dataset::mach::MachIndex> mach_index)
    : _mach_index(std::move(mach_index)) {
  if (!_mach_index) {
    throw std::invalid_argument("A MACH neuron index needs a MACH index.");
  }
}

void MachNeuronIndex::query(const TovelVector& input, TovelVector& output,
                            const TovelVector* labels) const {
  (void)labels;
  const uint32_t count = output.len;
  const uint32_t num_buckets = _mach_index->outputRange();
  checkQueryOutput(output, num_buckets);
  // A copy, since the top-up below inserts into it while other queries may be reading the index.
  std::unordered_set<uint32_t> active = _mach_index->nonemptyBuckets();
  if (active.size() < count) {
    // An input without activations seeds the run as a zero would.
    uint32_t seed = input.len > 0 ? floatBits(input.activations[0]) : 0;
    Mt19937 gen(seed);
    uint32_t x = gen();
    // The divisor is at least 1 so that a request for every bucket starts
    // the run at 0.
    uint32_t span = std::max<uint32_t>(num_buckets - count, 1);
    // With 10 buckets and a count of 4, the start lies in 0 to 5, so even a run from 5 has 4
    // distinct ids before the end.
    uint32_t id = x % span;
    while (id < num_buckets && active.size() < count) {
      active.insert(id);
      id++;
    }
  }
  uint32_t written = 0;
  // With more non-empty buckets than count, the set's iteration order decides which are kept.
  for (uint32_t id : active) {
    if (written == count) {
      break;
    }
    output.active_neurons[written++] = id;
  }
}

std::ostream& MachNeuronIndex::summary(std::ostream& summary) const {
  summary << "mach_index";
  return summary;
}

bool MachNeuronIndex::matchesDim(uint64_t dim) const {
  return _mach_index->outputRange() == dim;
}

ar::ConstArchivePtr MachNeuronIndex::toArchive() const {
  auto map = ar::Map::make();
  // NeuronIndex::fromArchive answers this type with an empty pointer.
  map->set("type", ar::value<std::string>("none"));
  return map;
}

void MachNeuronIndex::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::base_class<NeuronIndex>(this), _mach_index);
}

void MachNeuronIndex::load(ar::BinaryInputArchive& archive) {
  archive(cereal::base_class<NeuronIndex>(this), _mach_index);
  if (!_mach_index) {
    throw std::runtime_error(
        "A MACH neuron index was saved without its index.");
  }
}

}  // namespace velmora::tovel

// The registered string is written into binary archives, so changing it makes existing saves
// unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::MachNeuronIndex,
                               "velmora::tovel::nn::MachNeuronIndex")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::NeuronIndex,
                                     velmora::tovel::MachNeuronIndex)
