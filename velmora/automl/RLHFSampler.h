#pragma once

// A bounded store of featurized rows of known documents, drawn from when
// feedback training mixes old samples in so it does not wash out what the
// model knew.

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/data/ColumnMap.h>
#include <velmora/utils/Random.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::automl {

class RLHFSamplerV1;

struct BalancingSample {
  std::vector<uint32_t> indices;
  std::vector<float> values;
  std::vector<uint32_t> labels;
};

class RLHFSampler {
 public:
  static constexpr uint32_t kSeed = 7240924;

  // Refuses a per-document cap of 0: replacing a sample needs a slot.
  RLHFSampler(std::string indices_col, std::string values_col,
              std::string labels_col, std::string doc_ids_col,
              uint64_t indices_dim, uint64_t label_dim, uint64_t max_docs,
              uint64_t max_samples_per_doc);

  // Only the target of the older byte-form reader.
  RLHFSampler() : _rng(kSeed) {}

  // The first generation's store under the given names and dimensions: its
  // caps, documents and samples in slot order. Refuses dense vectors and a
  // store that breaks the invariants adding keeps.
  static RLHFSampler fromV1(std::string indices_col, std::string values_col,
                            std::string labels_col, std::string doc_ids_col,
                            uint64_t indices_dim, uint64_t label_dim,
                            const RLHFSamplerV1& v1);

  // One sample per row, in row order; the document id is the first id of the
  // row's doc-id entry.
  void addSamples(const data::ColumnMap& table);
  void addSample(uint32_t doc_id, BalancingSample sample);

  // n rows: every document gives n / D samples, and n mod D distinct
  // documents one more.
  data::ColumnMap balancingSamplesForAssociate(uint64_t n);
  data::ColumnMap balancingSamples() const;

  void clear();

  uint64_t totalBalancingSamples() const;
  uint64_t numDocuments() const { return _balancing_samples.size(); }
  const std::unordered_map<uint32_t, std::vector<BalancingSample>>& samples()
      const {
    return _balancing_samples;
  }
  uint64_t maxDocs() const { return _max_docs; }
  uint64_t maxSamplesPerDoc() const { return _max_samples_per_doc; }
  const std::unordered_set<uint32_t>& docIds() const { return _doc_ids; }
  const std::string& indicesColumn() const { return _indices_col; }
  const std::string& valuesColumn() const { return _values_col; }
  const std::string& labelsColumn() const { return _labels_col; }
  const std::string& docIdsColumn() const { return _doc_ids_col; }
  uint64_t indicesDim() const { return _indices_dim; }
  uint64_t labelDim() const { return _label_dim; }

  ar::ConstArchivePtr toArchive() const;
  static RLHFSampler fromArchive(const ar::Archive& archive);

  // The older byte form. Reading refuses a cap of 0, a document without
  // samples and an id set unlike the documents, and leaves the store as it
  // was on any failure; the generator restarts from its seed.
  template <class Archive>
  void serialize(Archive& archive);

 private:
  using TaggedSample = std::pair<uint32_t, const BalancingSample*>;

  data::ColumnMap toTable(const std::vector<TaggedSample>& samples) const;

  std::string _indices_col;
  std::string _values_col;
  std::string _labels_col;
  std::string _doc_ids_col;
  uint64_t _indices_dim = 0;
  uint64_t _label_dim = 0;
  uint64_t _max_docs = 0;
  uint64_t _max_samples_per_doc = 0;
  std::unordered_map<uint32_t, std::vector<BalancingSample>> _balancing_samples;
  std::unordered_set<uint32_t> _doc_ids;
  Mt19937 _rng;
};

}  // namespace velmora::automl
