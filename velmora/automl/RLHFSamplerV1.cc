#include <velmora/automl/RLHFSamplerV1.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/automl/BalancingDraw.h>

#include <stdexcept>
#include <utility>

namespace velmora::automl {

RLHFSamplerV1::RLHFSamplerV1(uint64_t max_docs, uint64_t max_samples_per_doc)
    : _max_docs(max_docs),
      _max_samples_per_doc(max_samples_per_doc),
      _rng(kSeed) {
  refuseZeroCap(_max_samples_per_doc);
}

void RLHFSamplerV1::addSamples(uint32_t doc_id, const TovelVector& input,
                               const TovelVector& label) {
  if (_balancing_samples.size() >= _max_docs) {
    return;
  }
  auto& list = _balancing_samples[doc_id];
  if (list.size() < _max_samples_per_doc) {
    list.emplace_back(input.copy(), label.copy());
    _doc_ids.insert(doc_id);
    return;
  }
  list[drawBelow(_rng, _max_samples_per_doc)] = {input.copy(), label.copy()};
}

std::vector<RLHFSamplerV1::Sample> RLHFSamplerV1::balancingSamplesForAssociate(
    uint64_t n) {
  std::vector<Sample> chosen;
  chosen.reserve(n);
  drawBalanced(_rng, _balancing_samples, _doc_ids, n,
               [&](uint32_t, const Sample& sample) {
                 chosen.emplace_back(sample.first.copy(), sample.second.copy());
               });
  return chosen;
}

void RLHFSamplerV1::clear() {
  _balancing_samples.clear();
  _doc_ids.clear();
}

template <class Archive>
void RLHFSamplerV1::serialize(Archive& archive) {
  if constexpr (!ar::kIsInputArchive<Archive>) {
    archive(cereal::make_size_tag(
        static_cast<cereal::size_type>(_balancing_samples.size())));
    for (const auto& [id, pairs] : _balancing_samples) {
      archive(id, cereal::make_size_tag(
                      static_cast<cereal::size_type>(pairs.size())));
      for (const auto& [input, label] : pairs) archive(input, label);
    }
    archive(
        cereal::make_size_tag(static_cast<cereal::size_type>(_doc_ids.size())));
    for (uint32_t id : _doc_ids) archive(id);
    archive(_max_docs, _max_samples_per_doc);
  } else {
    // Read into a fresh store and take it only once it is whole and sound.
    RLHFSamplerV1 loaded;
    cereal::size_type num_docs = 0;
    archive(cereal::make_size_tag(num_docs));
    // A document takes at least its id and its pair count.
    archive.checkCount(num_docs, sizeof(uint32_t) + sizeof(uint64_t));
    loaded._balancing_samples.reserve(num_docs);
    for (cereal::size_type d = 0; d < num_docs; d++) {
      uint32_t id = 0;
      cereal::size_type num_pairs = 0;
      archive(id, cereal::make_size_tag(num_pairs));
      // A stored vector takes at least six bytes (length and two flags).
      archive.checkCount(num_pairs, 2 * 6);
      std::vector<Sample> pairs(num_pairs);
      for (auto& [input, label] : pairs) archive(input, label);
      // An id met again keeps its first list.
      loaded._balancing_samples.emplace(id, std::move(pairs));
    }

    cereal::size_type num_ids = 0;
    archive(cereal::make_size_tag(num_ids));
    archive.checkCount(num_ids, sizeof(uint32_t));
    for (cereal::size_type i = 0; i < num_ids; i++) {
      uint32_t id = 0;
      archive(id);
      loaded._doc_ids.insert(id);
    }
    archive(loaded._max_docs, loaded._max_samples_per_doc);

    checkStoreContents(loaded._max_samples_per_doc, loaded._balancing_samples,
                       loaded._doc_ids);
    *this = std::move(loaded);
  }
}

template void RLHFSamplerV1::serialize(ar::BinaryOutputArchive&);
template void RLHFSamplerV1::serialize(ar::BinaryInputArchive&);

}  // namespace velmora::automl
