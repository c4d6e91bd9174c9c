#pragma once

#include <velmora/core/sampling/NeuronIndex.h>
#include <velmora/hashing/HashFunction.h>
#include <velmora/hashtable/SampledHashTable.h>

namespace cereal {
class access;
}  // namespace cereal

namespace velmora::tovel {

// Active neurons are the sample's labels, then the neurons whose weight rows
// share buckets with the input under a locality-sensitive hash, then a fixed
// random ordering of all neurons as a top-up.
class LshIndex final : public NeuronIndex {
 public:
  // Draws the seed of the random ordering from the process-wide generator.
  LshIndex(uint32_t dim, std::shared_ptr<hashing::HashFunction> hash_fn,
           std::shared_ptr<hashtable::SampledHashTable> hash_table);

  static std::shared_ptr<LshIndex> make(
      uint32_t dim, std::shared_ptr<hashing::HashFunction> hash_fn,
      std::shared_ptr<hashtable::SampledHashTable> hash_table) {
    return std::make_shared<LshIndex>(dim, std::move(hash_fn),
                                      std::move(hash_table));
  }

  explicit LshIndex(const ar::Archive& archive);

  void query(const TovelVector& input, TovelVector& output,
             const TovelVector* labels) const final;
  void queryDeferringInserts(const TovelVector& input, TovelVector& output,
                             const TovelVector* labels,
                             DeferredLabels& deferred) const final;
  void insertDeferred(const DeferredLabels* deferred, uint64_t count) final;

  // Hashes a dense input's chunks together (HashFunction::hashDenseRows).
  void queryChunks(const TovelVector& input, TovelVector& output,
                   uint64_t count) const final;

  void buildIndex(const std::vector<float>& weights, uint32_t dim,
                  bool use_new_seed) final;

  void autotuneForNewSparsity(uint64_t dim, uint32_t input_dim, float sparsity,
                              bool experimental_autotune) final;

  void setInsertLabelsWhenNotFound() final {
    _insert_labels_when_not_found = true;
  }

  void pauseLabelInsertion(bool paused) final {
    _label_insertion_paused = paused;
  }

  std::ostream& summary(std::ostream& summary) const final;

  ar::ConstArchivePtr toArchive() const final;

  bool matchesDim(uint64_t dim) const final;

  const auto& hashFn() const { return _hash_fn; }
  const auto& hashTable() const { return _hash_table; }
  const std::vector<uint32_t>& randNeurons() const { return _rand_neurons; }
  bool insertLabelsWhenNotFound() const {
    return _insert_labels_when_not_found;
  }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  LshIndex() = default;

  // Refuses a hash function and table that do not fit each other, and a
  // random ordering that is not a permutation.
  void checkConsistent() const;

  // query, with the insertions of the insert-labels mode left in `deferred`
  // when it is given.
  void queryInto(const TovelVector& input, TovelVector& output,
                 const TovelVector* labels, DeferredLabels* deferred) const;
  // queryInto after hashing: the neurons of the input's buckets under
  // `hashes`, one value per table.
  void chooseNeurons(const uint32_t* hashes, TovelVector& output,
                     const TovelVector* labels,
                     DeferredLabels* deferred) const;

  std::shared_ptr<hashing::HashFunction> _hash_fn;
  std::shared_ptr<hashtable::SampledHashTable> _hash_table;
  std::vector<uint32_t> _rand_neurons;
  bool _insert_labels_when_not_found = false;
  bool _label_insertion_paused = false;
  // The weight rows' hashes, kept between rebuilds: a layer rebuilds every few
  // updates, and allocating and zeroing this buffer each time costs page
  // faults on the order of the hashing itself. Never saved.
  std::vector<uint32_t> _row_hashes;

  friend class cereal::access;
};

// The table an LSH sampling config builds: 2^range_pow buckets per table and
// a fresh seed, drawn before the check. range_pow must be below 31; the
// error names it `pow_name`.
std::shared_ptr<hashtable::HashTable<uint32_t>> makeSampledHashTable(
    uint32_t num_tables, uint32_t reservoir_size, uint32_t range_pow,
    const char* pow_name);

}  // namespace velmora::tovel
