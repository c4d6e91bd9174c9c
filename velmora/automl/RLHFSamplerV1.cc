/*
 * Holds copies of input and label vector pairs per document and draws balanced samples from them.
 * Samples are appended until a document reaches its cap, then overwrite a random slot, and the id
 * set follows the map's keys. Replacement and drawing share one seeded generator, so the order of
 * calls affects the result.
 */
#include <velmora/automl/RLHFSamplerV1.h>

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
  // With max_docs 2, the first sample of the second document is the last one the store accepts, so
  // slots are replaced only while it holds fewer documents than the cap.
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
                 // Copied because the store keeps its own vectors.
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
  // Reading goes into a fresh store, taken only once it is whole and sound.
  RLHFSamplerV1 loaded;
  RLHFSamplerV1& store = ar::kIsInputArchive<Archive> ? loaded : *this;
  // A stored vector takes at least six bytes (length and two flags).
  serializeDocuments(archive, store._balancing_samples, 2 * 6,
                     [&](Sample& pair) { archive(pair.first, pair.second); });
  serializeDocIds(archive, store._doc_ids);
  // The caps follow the documents in this byte form, whereas RLHFSampler writes them first.
  archive(store._max_docs, store._max_samples_per_doc);
  if constexpr (ar::kIsInputArchive<Archive>) {
    checkStoreContents(loaded._max_samples_per_doc, loaded._balancing_samples,
                       loaded._doc_ids);
    *this = std::move(loaded);
  }
}

template void RLHFSamplerV1::serialize(ar::BinaryOutputArchive&);
template void RLHFSamplerV1::serialize(ar::BinaryInputArchive&);

}  // namespace velmora::automl
