#include <velmora/automl/RLHFSamplerV1.h>

#include <velmora/automl/BalancingDraw.h>

#include <stdexcept>

namespace velmora::automl {

RLHFSamplerV1::RLHFSamplerV1(uint64_t max_docs, uint64_t max_samples_per_doc)
    : _max_docs(max_docs),
      _max_samples_per_doc(max_samples_per_doc),
      _rng(kSeed) {
  if (max_samples_per_doc == 0) {
    throw std::invalid_argument(
        "The number of balancing samples per document must be at least 1.");
  }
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
                 chosen.emplace_back(sample.first.copy(),
                                     sample.second.copy());
               });
  return chosen;
}

void RLHFSamplerV1::clear() {
  _balancing_samples.clear();
  _doc_ids.clear();
}

}  // namespace velmora::automl
