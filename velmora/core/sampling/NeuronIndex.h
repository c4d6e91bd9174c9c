#pragma once

#include <velmora/archive/Archive.h>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

namespace velmora {
class TovelVector;
}  // namespace velmora

namespace velmora::tovel {

// Labels a query left to insert later: the sample's hashes and the labels
// its buckets did not return.
struct DeferredLabels {
  std::vector<uint32_t> hashes;
  std::vector<uint32_t> labels;
};

// Chooses the active neurons of a sparse layer for one sample. query runs
// concurrently for the samples of a batch; the other operations run between
// batches on the controlling thread.
class NeuronIndex {
 public:
  // Writes output.len neuron ids into output.active_neurons; labels (may be
  // null) are the sample's label neurons during training.
  virtual void query(const TovelVector& input, TovelVector& output,
                     const TovelVector* labels) const = 0;

  // As query, except that an index inserting the labels it does not find
  // leaves them in `deferred` (empty on entry) for insertDeferred. The
  // queries of a batch then all see the index as it was before the batch,
  // and insertions made in sample order afterwards do not depend on the
  // order in which threads ran. The default just queries.
  virtual void queryDeferringInserts(const TovelVector& input,
                                     TovelVector& output,
                                     const TovelVector* labels,
                                     DeferredLabels& deferred) const;

  // Makes the insertions that deferring queries left, record after record;
  // between batches.
  virtual void insertDeferred(const DeferredLabels* deferred, uint64_t count);

  // query without labels for each of the `count` equal chunks of input into
  // the same chunk of output (the patches of a patch layer's sample): the
  // neurons of one query per chunk. An index may share work between chunks.
  virtual void queryChunks(const TovelVector& input, TovelVector& output,
                           uint64_t count) const;

  // weights: dim rows of weights.size() / dim floats, row-major.
  virtual void buildIndex(const std::vector<float>& weights, uint32_t dim,
                          bool use_new_seed) = 0;

  virtual void autotuneForNewSparsity(uint64_t dim, uint32_t input_dim,
                                      float sparsity,
                                      bool experimental_autotune) = 0;

  virtual void setInsertLabelsWhenNotFound() = 0;

  // While paused, a query that would insert the labels it did not find
  // returns the same neurons and inserts nothing: a pass run only for its
  // input gradients leaves the index as it was. Starts unpaused; never saved.
  virtual void pauseLabelInsertion(bool paused) = 0;

  virtual std::ostream& summary(std::ostream& summary) const = 0;

  virtual ar::ConstArchivePtr toArchive() const = 0;

  // Whether the index was made for a layer of dim neurons, so that every id
  // it hands out lies below dim; a layer refuses a loaded index otherwise.
  virtual bool matchesDim(uint64_t dim) const = 0;

  virtual ~NeuronIndex() = default;

  // By "type": "lsh_index" and "random_sampler" are rebuilt; any other type
  // gives an empty pointer.
  static std::shared_ptr<NeuronIndex> fromArchive(const ar::Archive& archive);

  // The base part of the binary forms is empty.
  template <class Archive>
  void save(Archive& archive) const {
    (void)archive;
  }
  template <class Archive>
  void load(Archive& archive) {
    (void)archive;
  }
};

}  // namespace velmora::tovel
