#pragma once

// The first generation's store of balancing samples: featurized (input,
// bucket label) vector pairs of a bounded set of known documents.

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/TovelVector.h>
#include <velmora/utils/Random.h>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::automl {

class RLHFSamplerV1 {
 public:
  using Sample = std::pair<TovelVector, TovelVector>;
  static constexpr uint32_t kSeed = 7240924;

  // Refuses a per-document cap of 0: replacing a sample needs a slot.
  RLHFSamplerV1(uint64_t max_docs, uint64_t max_samples_per_doc);

  // Only the target of the byte-form reader.
  RLHFSamplerV1() : _rng(kSeed) {}

  // Copies of the vectors; a full store takes nothing, not even for the
  // documents it holds.
  void addSamples(uint32_t doc_id, const TovelVector& input,
                  const TovelVector& label);

  // n copies: every document gives n / D, and n mod D distinct documents
  // one more.
  std::vector<Sample> balancingSamplesForAssociate(uint64_t n);

  // Samples and ids go; caps and generator stay.
  void clear();

  uint64_t numDocuments() const { return _balancing_samples.size(); }
  const std::unordered_map<uint32_t, std::vector<Sample>>& samples() const {
    return _balancing_samples;
  }
  uint64_t maxDocs() const { return _max_docs; }
  uint64_t maxSamplesPerDoc() const { return _max_samples_per_doc; }
  const std::unordered_set<uint32_t>& docIds() const { return _doc_ids; }

  // The byte form. Reading refuses a cap of 0, a document without samples
  // and an id set unlike the documents, and leaves the store as it was on
  // any failure; the generator restarts from its seed.
  template <class Archive>
  void serialize(Archive& archive);

 private:
  std::unordered_map<uint32_t, std::vector<Sample>> _balancing_samples;
  std::unordered_set<uint32_t> _doc_ids;
  uint64_t _max_docs = 0;
  uint64_t _max_samples_per_doc = 0;
  Mt19937 _rng;
};

}  // namespace velmora::automl
