#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/core/Model.h>
#include <velmora/core/Tensor.h>
#include <velmora/core/train/Callback.h>
#include <velmora/core/train/Metric.h>
#include <velmora/core/train/MetricList.h>
#include <velmora/data/ColumnMap.h>
#include <velmora/data/ColumnMapIterator.h>
#include <velmora/data/ToTensor.h>
#include <velmora/data/transformations/State.h>
#include <velmora/data/transformations/Transformation.h>
#include <velmora/mach/MachConfig.h>
#include <velmora/mach/MachOptions.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::dataset::mach {
class MachIndexInsertions;
}  // namespace velmora::dataset::mach

namespace velmora::mach {

using IdScores = std::vector<std::pair<uint32_t, double>>;
// Per document id, one list of (activation, bucket) pairs per text row.
using GatheredScores =
    std::unordered_map<uint32_t,
                       std::vector<std::vector<std::pair<float, uint32_t>>>>;

// One bucket a new document may take: how many of its rows chose it (plus
// random hits) and the sum of their activations.
struct BucketCandidate {
  uint32_t bucket;
  uint32_t count;
  float score;
};

// Maps text to document ids through MACH buckets: every id owns n_hashes
// buckets of the index, the model scores buckets, and a document scores the
// mean of its buckets. Calls on one retriever must not overlap. train,
// coldstart, upvote and associate refuse a learning rate that is not a
// positive finite number before they change anything.
class MachRetriever {
 public:
  static constexpr const char* kInputIndices = "__input_indices__";
  static constexpr const char* kInputValues = "__input_values__";
  static constexpr const char* kBuckets = "__buckets__";
  static constexpr const char* kSpladeTokens = "__splade_tokens__";

  explicit MachRetriever(const MachConfig& config);
  explicit MachRetriever(const ar::Archive& archive);

  tovel::metrics::HistoryMap train(
      const data::ColumnMapIteratorPtr& data, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& metrics,
      const std::vector<tovel::callbacks::CallbackPtr>& callbacks,
      const MachTrainOptions& options);

  tovel::metrics::HistoryMap coldstart(
      const data::ColumnMapIteratorPtr& data,
      const std::vector<std::string>& strong_cols,
      const std::vector<std::string>& weak_cols, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& metrics,
      const std::vector<tovel::callbacks::CallbackPtr>& callbacks,
      const MachColdStartOptions& options);

  tovel::metrics::HistoryMap evaluate(const data::ColumnMapIteratorPtr& data,
                                      const std::vector<std::string>& metrics,
                                      const MachEvalOptions& options);

  tovel::metrics::MetricMap parseMetrics(
      const std::vector<std::string>& names, const std::string& prefix) const;

  // Enters the ids the rows hold into the index and returns the rows to
  // train on, from their start: the iterator itself, or where it cannot
  // rewind, the chunks read here held in memory.
  data::ColumnMapIteratorPtr insertNewIds(const data::ColumnMapIteratorPtr& data);

  data::TransformationPtr coldStartTransformation(
      const std::vector<std::string>& strong_cols,
      const std::vector<std::string>& weak_cols,
      const std::optional<data::VariableLengthConfig>& variable_length,
      const std::optional<data::SpladeConfig>& splade_config) const;

  std::vector<IdScores> search(data::ColumnMap queries, uint32_t top_k,
                               bool sparse_inference);

  std::vector<IdScores> rank(
      data::ColumnMap queries,
      const std::vector<std::unordered_set<uint32_t>>& candidates,
      std::optional<uint32_t> top_k, bool sparse_inference);

  // Best first; equal activations put the larger bucket first.
  std::vector<std::vector<uint32_t>> predictBuckets(
      const data::ColumnMap& queries, bool sparse_inference,
      std::optional<uint32_t> k, bool force_non_empty) const;

  void introduce(const data::ColumnMapIteratorPtr& data,
                 const std::vector<std::string>& strong_cols,
                 const std::vector<std::string>& weak_cols,
                 bool text_augmentation,
                 std::optional<uint32_t> n_buckets_to_sample,
                 uint32_t n_random_hashes, bool load_balancing,
                 bool sort_random_hashes);

  void checkDuplicateIds(const data::ColumnMap& chunk) const;

  // Refuses a row whose id cell holds no id, which would train towards no
  // bucket and leave its document never found; the refusal names the file
  // and line of `from` when the chunk was read from it.
  void refuseRowsWithoutIds(const data::ColumnMap& chunk,
                            const data::ColumnMapIterator* from) const;

  // The data with every chunk checked by refuseRowsWithoutIds as it is read.
  data::ColumnMapIteratorPtr withIdsChecked(
      const data::ColumnMapIteratorPtr& data) const;

  // Ids in the order they first appear, each with its rows' pairs.
  static std::vector<std::pair<uint32_t, GatheredScores::mapped_type>>
  collectBucketScores(const tovel::Tensor& output,
                      const std::vector<uint32_t>& ids,
                      std::optional<uint32_t> k);

  std::vector<uint32_t> sampleBuckets(
      const GatheredScores::mapped_type& rows, uint32_t count,
      uint64_t load_threshold, uint32_t n_random_hashes, bool load_balancing,
      bool sort_random_hashes) const;

  // ceil(H * (E + D) / B) in 64 bits; 0 without buckets.
  static uint64_t loadThreshold(uint64_t buckets, uint64_t hashes,
                                uint64_t entities, uint64_t new_ids);

  void updateSamplingStrategy();

  void erase(const std::vector<uint32_t>& ids);
  void clear();

  void upvote(data::ColumnMap& upvotes, uint32_t n_upvote_samples,
              uint32_t n_balancing_samples, float learning_rate,
              uint32_t epochs, uint64_t batch_size);

  void associate(data::ColumnMap& sources, const data::ColumnMap& targets,
                 uint32_t n_buckets, uint32_t n_association_samples,
                 uint32_t n_balancing_samples, uint32_t epochs,
                 bool force_non_empty, float learning_rate,
                 uint64_t batch_size);

  void teach(data::ColumnMap& samples, uint32_t repeats, uint64_t n_balancing,
             uint32_t epochs, uint64_t batch_size, float learning_rate);

  ar::ConstArchivePtr toArchive(bool with_optimizer) const;
  void save(const std::string& filename, bool with_optimizer) const;
  static std::shared_ptr<MachRetriever> load(const std::string& filename);

  // The state's index; throws when the state holds none.
  const std::shared_ptr<dataset::mach::MachIndex>& index() const;
  const data::MachMemoryPtr& memory() const;

  const data::StatePtr& state() const { return _state; }
  const tovel::ModelPtr& model() const { return _model; }
  const std::string& textColumn() const { return _text_column; }
  const std::string& idColumn() const { return _id_column; }
  const data::OutputColumnsList& labelColumns() const {
    return _tovel_label_columns;
  }
  std::optional<uint32_t> freezeHashTablesEpoch() const {
    return _freeze_hash_tables_epoch;
  }

 private:
  // Rows per forward pass of search, rank, bucket prediction and
  // introduction: enough for the output layer's products to run at full
  // speed, few enough that the dense output of a large table never sits in
  // memory at once.
  static constexpr size_t kRowsPerPass = 256;

  // One input, two labels (buckets, then ids) and one loss.
  void checkModelShape() const;
  // A loaded retriever's columns must be those its own steps write and its
  // model reads: damage is refused at load, not at the first call.
  void checkSavedColumns() const;

  // The model's inputs for the queries' text, transformed with `state`.
  data::ColumnMap featurize(data::ColumnMap queries, data::State& state) const;
  // The model's first output for the given rows of featurised inputs.
  tovel::TensorPtr forwardRows(const data::ColumnMap& inputs,
                               const std::vector<size_t>& rows,
                               bool sparse_inference) const;
  // Runs the model over featurised inputs in passes of kRowsPerPass rows and
  // gives each output row with its row number to `use`, the rows of a pass
  // in parallel.
  void forEachOutputRow(
      const data::ColumnMap& inputs, bool sparse_inference,
      const std::function<void(const TovelVector&, size_t)>& use) const;
  // Buckets of the documents order[first .. last) of one pass whose rows
  // lie in `output` in that order, with every bucket a candidate, inserted
  // one after the other.
  // One chunk of `introduce`; its inserts go through `insertions`, which
  // the whole call commits or undoes.
  void introduceBatch(data::ColumnMap chunk,
                      const std::vector<std::string>& strong_cols,
                      const std::vector<std::string>& weak_cols,
                      bool text_augmentation,
                      std::optional<uint32_t> n_buckets_to_sample,
                      uint32_t n_random_hashes, bool load_balancing,
                      bool sort_random_hashes,
                      dataset::mach::MachIndexInsertions& insertions);
  void insertOverAllBuckets(
      dataset::mach::MachIndexInsertions& insertions, tovel::Tensor& output,
      const std::vector<uint32_t>& order, size_t first, size_t last,
      const std::unordered_map<uint32_t, std::vector<size_t>>& rows_of,
      uint64_t threshold, uint32_t n_random_hashes, bool load_balancing,
      bool sort_random_hashes);

  data::StatePtr _state;
  tovel::ModelPtr _model;
  std::string _text_column;
  std::string _id_column;
  data::TransformationPtr _text_transform;
  data::TransformationPtr _id_to_buckets;
  data::TransformationPtr _add_mach_memory_samples;
  data::OutputColumnsList _tovel_input_columns;
  data::OutputColumnsList _tovel_label_columns;
  std::vector<std::string> _all_tovel_columns;
  float _mach_sampling_threshold;
  uint32_t _n_buckets_to_eval;
  std::optional<uint32_t> _freeze_hash_tables_epoch;
};

using MachRetrieverPtr = std::shared_ptr<MachRetriever>;

// Row i of the table at positions i * n to i * n + n - 1.
data::ColumnMap repeatRows(const data::ColumnMap& table, uint32_t n);

}  // namespace velmora::mach
